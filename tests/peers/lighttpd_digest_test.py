#!/usr/bin/env python3
"""Sets up lighttpd 1.4 as the device's web server guarding the status page
with HTTP Digest (mod_auth, mod_authn_file, an htdigest user file), for
tests/host/lighttpd_peer_test.cpp, which starts lighttpd on the result and
runs the real HTTP exchange against it. The user file's hash comes from
hashlib, independently of the code under test.

    lighttpd_digest_test.py prepare DIR ADDRESS PORT USER REALM PASSWORD [PAGE]

writes DIR/lighttpd.conf, DIR/htdigest and DIR/root/admin/advanced; then
`lighttpd -D -f DIR/lighttpd.conf` serves it on ADDRESS:PORT. PAGE is
`static` (the default: a file, sent with its Content-Length) or `cgi` (a
CGI script that writes the page a few bytes at a time, labels and values
cut apart, which lighttpd streams as one chunk per write).

lighttpd keeps its shipped keep-alive settings (persistent connections on),
but for its idle time-out, which is set long (KEEP_ALIVE_IDLE_SECONDS), so
that an exchange that waited for it would show at once.
"""
import hashlib
import os
import stat
import sys

KEEP_ALIVE_IDLE_SECONDS = 30

STATUS_PAGE = """<html><body><table>
<tr><td>Product Name:</td><td>ORVA-PEER-1</td></tr>
<tr><td>MAC Address:</td><td>000E08123456</td></tr>
<tr><td>Software Version:</td><td>4.2.0</td></tr>
<tr><td>Hardware Version:</td><td><b>1.1</b></td></tr>
<tr><td>Serial Number:</td><td>PEER0001</td></tr>
</table></body></html>
"""

# Written piece by piece, each piece flushed and a moment apart, so that
# lighttpd (server.stream-response-body = 2) sends each as a chunk of its
# own: the cuts fall inside the labels and the values.
CGI_SCRIPT = """#!/usr/bin/env python3
import sys
import time

page = {page!r}
pieces = [page[at:at + 11] for at in range(0, len(page), 11)]
sys.stdout.write("Content-Type: text/html\\r\\n\\r\\n")
sys.stdout.flush()
for piece in pieces:
    time.sleep(0.01)
    sys.stdout.write(piece)
    sys.stdout.flush()
"""

CONFIG = """server.document-root = "{root}"
server.port = {port}
server.bind = "{address}"
server.errorlog = "{directory}/error.log"
server.modules = ("mod_auth", "mod_authn_file"{cgi_module})
mimetype.assign = ("" => "text/html")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{directory}/htdigest"
auth.require = ("/admin/" => ("method" => "digest", "realm" => "{realm}",
                              "require" => "valid-user"))
server.max-keep-alive-idle = {idle}
{cgi}"""

CGI_CONFIG = """server.stream-response-body = 2
$HTTP["url"] == "/admin/advanced" {
  cgi.assign = ("" => "")
}
"""


def prepare(directory, address, port, user, realm, password, page="static"):
    if page not in ("static", "cgi"):
        raise SystemExit("PAGE is static or cgi")
    root = os.path.join(directory, "root")
    os.makedirs(os.path.join(root, "admin"), exist_ok=True)
    path = os.path.join(root, "admin", "advanced")
    with open(path, "w") as out:
        out.write(CGI_SCRIPT.format(page=STATUS_PAGE) if page == "cgi"
                  else STATUS_PAGE)
    if page == "cgi":
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode())
    with open(os.path.join(directory, "htdigest"), "w") as users:
        users.write("%s:%s:%s\n" % (user, realm, ha1.hexdigest()))
    with open(os.path.join(directory, "lighttpd.conf"), "w") as config:
        config.write(CONFIG.format(
            root=root, port=int(port), address=address, directory=directory,
            realm=realm, idle=KEEP_ALIVE_IDLE_SECONDS,
            cgi_module=', "mod_cgi"' if page == "cgi" else "",
            cgi=CGI_CONFIG if page == "cgi" else ""))


def main(argv):
    if len(argv) in (8, 9) and argv[1] == "prepare":
        prepare(*argv[2:])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
