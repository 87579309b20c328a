"""The device's HTTP responses: the status page "/admin/advanced" with its
five labelled values, the download command's answer, errors and challenges."""

from .config import FIELDS

LABELS = {
    "product": "Product Name:",
    "mac": "MAC Address:",
    "version": "Software Version:",
    "hardware": "Hardware Version:",
    "serial": "Serial Number:",
}

REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized",
           404: "Not Found", 405: "Method Not Allowed",
           500: "Internal Server Error", 503: "Service Unavailable"}


def stretch(value, length):
    """value repeated and cut to exactly length characters (never empty)."""
    base = value or "X"
    return (base * (length // len(base) + 1))[:length]


def status_body(values, style="table", omit=(), pad=""):
    """HTML of the status page. pad is filler text placed where asked."""
    rows = []
    for field in FIELDS:
        if field in omit or "all" in omit:
            continue
        label, value = LABELS[field], values[field]
        if style == "bold":
            rows.append(f"<b>{label}</b> {value} <br>")
        else:
            rows.append(f"<tr><td>{label}</td><td>{value}</td></tr>")
    inner = "\n".join(rows)
    if style != "bold":
        inner = "<table>\n" + inner + "\n</table>"
    return ("<html><head><title>ORVA Advanced Status</title></head>\n"
            "<body>\n<h1>Advanced</h1>\n" + pad.replace("@", inner) +
            "\n</body></html>\n")


def response(status, body, http_version="1.1", extra_headers=(),
             content_type="text/html"):
    """A complete HTTP response as bytes; the connection always closes."""
    body_bytes = body.encode("latin-1", "replace") if isinstance(body, str) else body
    head = [f"HTTP/{http_version} {status} {REASONS.get(status, 'Status')}",
            "Server: ORVA-httpd", f"Content-Type: {content_type}",
            f"Content-Length: {len(body_bytes)}", "Connection: close"]
    head += list(extra_headers)
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body_bytes


def sized_status_response(values, total, style, omit, pad_where,
                          http_version):
    """A status response of exactly total bytes, padded with an HTML comment
    before or after the values; cut to total bytes if even the bare page is
    longer (the cut response then lacks part of its body)."""
    def build(filler_length):
        if filler_length < 7:
            filler = " " * filler_length
        else:
            filler = "<!--" + "-" * (filler_length - 7) + "-->"
        layout = filler + "\n@" if pad_where == "before" else "@\n" + filler
        return response(200, status_body(values, style, omit, layout),
                        http_version)
    data = build(0)
    if len(data) >= total:
        return data[:total]
    length = total - len(data)
    for _ in range(4):  # Content-Length digits may grow; settle in few steps
        data = build(length)
        if len(data) == total:
            return data
        length += total - len(data)
    return data[:total]


ECHO_COPIES = 64


def echoed_request(parsed, html=False):
    """The request's line and headers shown back, as the debug pages of
    some servers do: ECHO_COPIES copies, each a character further on, so
    that its Authorization line stands at many offsets of the page. With
    html, its quotes are escaped as an HTML page would show them."""
    method, target, version, _, raw = parsed
    text = "\r\n".join([f"{method} {target} {version}"] + list(raw))
    if html:
        text = text.replace("&", "&amp;").replace('"', "&quot;")
    return "".join(f"\n<pre>{'.' * copy}{text}</pre>"
                   for copy in range(ECHO_COPIES))


def plain_page(title, text):
    return (f"<html><head><title>{title}</title></head>\n"
            f"<body>\n<h1>{title}</h1>\n<p>{text}</p>\n</body></html>\n")
