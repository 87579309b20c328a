#!/usr/bin/env python3
"""Reads the dialog templates of resources/orva.rc and writes them as the C++
table that the host build's headless dialog manager uses (declared in
app/platform/host/dialog_templates.h), so that the two builds always show
the same dialogs.

It understands the subset of the resource-script language that orva.rc is
written in: DIALOG and DIALOGEX blocks with STYLE, EXSTYLE, CAPTION and FONT,
controls written as generic CONTROL statements, and the ICON, manifest,
VERSIONINFO and LANGUAGE statements (read over). Symbols come from
resource.h and from the table of Windows constants below. Anything else
stops it with an error naming the file and line, so that a template it
cannot read never turns into a silently wrong table.

Styles are computed as windres computes them: a dialog without STYLE gets
WS_POPUP | WS_BORDER | WS_SYSMENU, CAPTION adds WS_CAPTION and FONT adds
DS_SETFONT; a CONTROL starts from WS_CHILD | WS_VISIBLE, "|" adds a term and
"NOT" clears it.

Usage:
  rc_templates.py RC HEADER OUT          write the C++ table to OUT
  rc_templates.py RC HEADER --check RES  compare the templates with the ones
                                         windres compiled into RES (.res)
"""
import os
import re
import struct
import sys

# Windows constants that the templates use, from their documented values.
WINDOWS_CONSTANTS = {
    # Window styles
    "WS_OVERLAPPED": 0x00000000, "WS_POPUP": 0x80000000,
    "WS_CHILD": 0x40000000, "WS_MINIMIZE": 0x20000000,
    "WS_VISIBLE": 0x10000000, "WS_DISABLED": 0x08000000,
    "WS_CLIPSIBLINGS": 0x04000000, "WS_CLIPCHILDREN": 0x02000000,
    "WS_MAXIMIZE": 0x01000000, "WS_CAPTION": 0x00C00000,
    "WS_BORDER": 0x00800000, "WS_DLGFRAME": 0x00400000,
    "WS_VSCROLL": 0x00200000, "WS_HSCROLL": 0x00100000,
    "WS_SYSMENU": 0x00080000, "WS_THICKFRAME": 0x00040000,
    "WS_GROUP": 0x00020000, "WS_TABSTOP": 0x00010000,
    "WS_MINIMIZEBOX": 0x00020000, "WS_MAXIMIZEBOX": 0x00010000,
    # Extended window styles
    "WS_EX_DLGMODALFRAME": 0x00000001, "WS_EX_TOPMOST": 0x00000008,
    "WS_EX_TOOLWINDOW": 0x00000080, "WS_EX_WINDOWEDGE": 0x00000100,
    "WS_EX_CLIENTEDGE": 0x00000200, "WS_EX_CONTROLPARENT": 0x00010000,
    "WS_EX_STATICEDGE": 0x00020000, "WS_EX_APPWINDOW": 0x00040000,
    # Dialog styles
    "DS_ABSALIGN": 0x0001, "DS_SYSMODAL": 0x0002, "DS_3DLOOK": 0x0004,
    "DS_FIXEDSYS": 0x0008, "DS_NOFAILCREATE": 0x0010,
    "DS_LOCALEDIT": 0x0020, "DS_SETFONT": 0x0040, "DS_MODALFRAME": 0x0080,
    "DS_NOIDLEMSG": 0x0100, "DS_SETFOREGROUND": 0x0200,
    "DS_CONTROL": 0x0400, "DS_CENTER": 0x0800, "DS_CENTERMOUSE": 0x1000,
    "DS_CONTEXTHELP": 0x2000, "DS_SHELLFONT": 0x0048,
    # Edit control styles
    "ES_LEFT": 0x0000, "ES_CENTER": 0x0001, "ES_RIGHT": 0x0002,
    "ES_MULTILINE": 0x0004, "ES_UPPERCASE": 0x0008,
    "ES_LOWERCASE": 0x0010, "ES_PASSWORD": 0x0020,
    "ES_AUTOVSCROLL": 0x0040, "ES_AUTOHSCROLL": 0x0080,
    "ES_NOHIDESEL": 0x0100, "ES_OEMCONVERT": 0x0400,
    "ES_READONLY": 0x0800, "ES_WANTRETURN": 0x1000, "ES_NUMBER": 0x2000,
    # Static control styles
    "SS_LEFT": 0x0000, "SS_CENTER": 0x0001, "SS_RIGHT": 0x0002,
    "SS_ICON": 0x0003, "SS_BLACKRECT": 0x0004, "SS_GRAYRECT": 0x0005,
    "SS_WHITERECT": 0x0006, "SS_BLACKFRAME": 0x0007,
    "SS_GRAYFRAME": 0x0008, "SS_WHITEFRAME": 0x0009, "SS_SIMPLE": 0x000B,
    "SS_LEFTNOWORDWRAP": 0x000C, "SS_BITMAP": 0x000E,
    "SS_NOPREFIX": 0x0080, "SS_NOTIFY": 0x0100, "SS_CENTERIMAGE": 0x0200,
    "SS_SUNKEN": 0x1000,
    # Button styles
    "BS_PUSHBUTTON": 0x0000, "BS_DEFPUSHBUTTON": 0x0001,
    "BS_CHECKBOX": 0x0002, "BS_AUTOCHECKBOX": 0x0003,
    "BS_RADIOBUTTON": 0x0004, "BS_3STATE": 0x0005,
    "BS_AUTO3STATE": 0x0006, "BS_GROUPBOX": 0x0007,
    "BS_AUTORADIOBUTTON": 0x0009, "BS_LEFTTEXT": 0x0020,
    # Combo box styles
    "CBS_SIMPLE": 0x0001, "CBS_DROPDOWN": 0x0002,
    "CBS_DROPDOWNLIST": 0x0003, "CBS_OWNERDRAWFIXED": 0x0010,
    "CBS_AUTOHSCROLL": 0x0040, "CBS_OEMCONVERT": 0x0080,
    "CBS_SORT": 0x0100, "CBS_HASSTRINGS": 0x0200,
    "CBS_NOINTEGRALHEIGHT": 0x0400, "CBS_DISABLENOSCROLL": 0x0800,
    "CBS_UPPERCASE": 0x2000, "CBS_LOWERCASE": 0x4000,
    # Progress bar styles
    "PBS_SMOOTH": 0x01, "PBS_VERTICAL": 0x04,
    # Dialog box command ids
    "IDOK": 1, "IDCANCEL": 2, "IDABORT": 3, "IDRETRY": 4, "IDIGNORE": 5,
    "IDYES": 6, "IDNO": 7, "IDC_STATIC": -1,
    # Languages, resource types and ids of the non-dialog statements
    "LANG_NEUTRAL": 0x00, "LANG_ENGLISH": 0x09,
    "SUBLANG_NEUTRAL": 0x00, "SUBLANG_DEFAULT": 0x01,
    "SUBLANG_ENGLISH_US": 0x01,
    "RT_MANIFEST": 24, "CREATEPROCESS_MANIFEST_RESOURCE_ID": 1,
    "VS_VERSION_INFO": 1,
}

# windres's defaults (see the module comment).
DEFAULT_DIALOG_STYLE = 0x80000000 | 0x00800000 | 0x00080000
WS_CAPTION = 0x00C00000
DS_SETFONT = 0x0040
CONTROL_BASE_STYLE = 0x40000000 | 0x10000000

# Files that orva.rc includes whose contents are not read here: the system
# headers (their constants are in the table above), the build's
# firmware.rc, which holds the image resource only, and version.h, whose
# numbers only the version record (read over) uses.
SKIPPED_INCLUDES = ("firmware.rc", "version.h")

# Class ordinals of a compiled template and the names the table uses.
CLASS_ORDINALS = {0x80: "Button", 0x81: "Edit", 0x82: "Static",
                  0x83: "ListBox", 0x84: "ScrollBar", 0x85: "ComboBox"}


class RcError(Exception):
    pass


def fail(where, message):
    raise RcError("%s: %s" % (where, message))


# ---- reading resource.h ------------------------------------------------------

def strip_c_comments(text):
    """Removes /* */ and // comments outside string literals, keeping the
    line breaks so that line numbers stay right."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                end = n
            out.append("\n" * text.count("\n", i, end))
            i = end + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_header(path):
    """The #define NAME VALUE lines of resource.h, as name -> int or bytes."""
    symbols = {}
    with open(path, encoding="ascii") as f:
        text = strip_c_comments(f.read())
    for number, line in enumerate(text.split("\n"), 1):
        where = "%s:%d" % (path, number)
        line = line.strip()
        if not line or line == "#pragma once":
            continue
        m = re.fullmatch(r"#define\s+([A-Za-z_]\w*)\s+(.+)", line)
        if not m:
            fail(where, "cannot read %r" % line)
        name, value = m.group(1), m.group(2).strip()
        tokens = tokenize(value, where)
        if len(tokens) == 1 and tokens[0][0] == "string":
            symbols[name] = tokens[0][1]
        else:
            parser = Parser(tokens, symbols, path)
            symbols[name] = parser.number()
            if not parser.at_end():
                fail(where, "cannot read the value of %s" % name)
    return symbols


# ---- tokens ------------------------------------------------------------------

TOKEN_RE = re.compile(r"""
    (?P<space>[ \t\r\n]+)
  | (?P<number>0[xX][0-9A-Fa-f]+[lL]?|[0-9]+[lL]?)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<string>")
  | (?P<punct>[,|()\-{}~])
""", re.VERBOSE)

RC_ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "a": b"\a", "\\": b"\\"}


def read_rc_string(text, start, where):
    """The string literal whose opening quote is at `start`: its bytes with
    the resource compiler's escapes resolved ("" is a quote; \\r, \\n, \\t,
    \\a and \\\\ as in C), and the index after it."""
    value = bytearray()
    i = start + 1
    while True:
        if i >= len(text) or text[i] == "\n":
            fail(where, "unterminated string")
        c = text[i]
        if c == '"':
            if text.startswith('""', i):
                value += b'"'
                i += 2
                continue
            return bytes(value), i + 1
        if c == "\\":
            escape = text[i + 1:i + 2]
            if escape not in RC_ESCAPES:
                fail(where, "unsupported escape \\%s in a string" % escape)
            value += RC_ESCAPES[escape]
            i += 2
            continue
        try:
            value += c.encode("cp1252")
        except UnicodeEncodeError:
            fail(where, "character %r has no Windows-1252 code" % c)
        i += 1


def tokenize(text, where):
    """(kind, value, where) tuples: number, name, string, punct."""
    tokens = []
    i = 0
    while i < len(text):
        m = TOKEN_RE.match(text, i)
        if not m:
            fail(where, "unexpected character %r" % text[i])
        kind = m.lastgroup
        if kind == "space":
            i = m.end()
        elif kind == "string":
            value, i = read_rc_string(text, i, where)
            tokens.append(("string", value, where))
        elif kind == "number":
            digits = m.group().rstrip("lL")
            tokens.append(("number", int(digits, 0), where))
            i = m.end()
        else:
            tokens.append((kind, m.group(), where))
            i = m.end()
    return tokens


def tokenize_rc(path, header_path):
    """Tokens of the .rc file with its #include lines handled, and the
    symbols of the header it includes."""
    symbols = dict(WINDOWS_CONSTANTS)
    tokens = []
    header_included = False
    with open(path, encoding="utf-8") as f:
        text = strip_c_comments(f.read())
    for number, line in enumerate(text.split("\n"), 1):
        where = "%s:%d" % (path, number)
        stripped = line.strip()
        if stripped.startswith("#"):
            m = re.fullmatch(r'#\s*include\s+(<[^>]+>|"[^"]+")', stripped)
            if not m:
                fail(where, "cannot read the directive %r" % stripped)
            name = m.group(1)[1:-1]
            if m.group(1).startswith("<"):
                continue
            if os.path.basename(name) == os.path.basename(header_path):
                symbols.update(read_header(header_path))
                header_included = True
            elif os.path.basename(name) not in SKIPPED_INCLUDES:
                fail(where, "does not know the include file %s" % name)
            continue
        tokens += tokenize(line, where)
    if not header_included:
        fail(path, "does not include %s" % os.path.basename(header_path))
    return tokens, symbols


# ---- statements ----------------------------------------------------------------

class Parser:
    def __init__(self, tokens, symbols, path):
        self.tokens = tokens
        self.symbols = symbols
        self.position = 0
        self.path = path

    def at_end(self):
        return self.position >= len(self.tokens)

    def where(self):
        if self.at_end():
            return "%s: at the end" % self.path
        return self.tokens[self.position][2]

    def peek(self, offset=0):
        i = self.position + offset
        if i < len(self.tokens):
            return self.tokens[i]
        return ("end", None, self.where())

    def take(self):
        token = self.peek()
        if token[0] == "end":
            fail(self.where(), "unexpected end of file")
        self.position += 1
        return token

    def is_word(self, word, offset=0):
        token = self.peek(offset)
        return token[0] == "name" and token[1] == word

    def expect_word(self, word):
        if not self.is_word(word):
            fail(self.where(), "expected %s" % word)
        self.take()

    def expect_punct(self, punct):
        token = self.peek()
        if token[0] != "punct" or token[1] != punct:
            fail(self.where(), "expected %r" % punct)
        self.take()

    def comma(self):
        self.expect_punct(",")

    def is_punct(self, punct):
        token = self.peek()
        return token[0] == "punct" and token[1] == punct

    def string(self):
        token = self.take()
        if token[0] != "string":
            fail(token[2], "expected a quoted text")
        return token[1]

    def symbol(self, token):
        if token[1] not in self.symbols:
            fail(token[2], "unknown symbol %s" % token[1])
        value = self.symbols[token[1]]
        if not isinstance(value, int):
            fail(token[2], "%s is not a number" % token[1])
        return value

    def atom(self):
        """A number, a symbol, -atom, ~atom or a parenthesised expression."""
        token = self.take()
        if token[0] == "number":
            return token[1]
        if token[0] == "name":
            return self.symbol(token)
        if token[0] == "punct" and token[1] == "-":
            return -self.atom()
        if token[0] == "punct" and token[1] == "~":
            return ~self.atom()
        if token[0] == "punct" and token[1] == "(":
            value = self.number()
            self.expect_punct(")")
            return value
        fail(token[2], "expected a number")

    def number(self):
        """atom ('|' atom)*"""
        value = self.atom()
        while self.is_punct("|"):
            self.take()
            value |= self.atom()
        return value

    def style(self, base):
        """A style expression: terms joined by '|', each one optionally
        preceded by NOT, applied in order to `base`."""
        value = base
        while True:
            if self.is_word("NOT"):
                self.take()
                value &= ~self.atom()
            else:
                value |= self.atom()
            if not self.is_punct("|"):
                return value & 0xFFFFFFFF
            self.take()

    def resource_id(self):
        token = self.take()
        if token[0] == "number":
            return token[1]
        if token[0] == "name":
            return self.symbol(token)
        fail(token[2], "expected a resource id")

    def begin(self):
        if self.is_word("BEGIN") or self.is_punct("{"):
            self.take()
        else:
            fail(self.where(), "expected BEGIN")

    def is_end(self):
        return self.is_word("END") or self.is_punct("}")

    def skip_block(self):
        """Reads over BEGIN ... END with the blocks nested in it."""
        self.begin()
        depth = 1
        while depth:
            if self.is_word("BEGIN") or self.is_punct("{"):
                depth += 1
            elif self.is_end():
                depth -= 1
            self.take()


def signed32(value):
    value &= 0xFFFFFFFF
    return value - 0x100000000 if value & 0x80000000 else value


def parse_control(p):
    where = p.where()
    p.expect_word("CONTROL")
    if p.peek()[0] == "string":
        text = p.string()
    else:
        # An ordinal as the text: an icon's resource id. The table writes
        # it as "#106", the resource-name form of an integer id.
        text = b"#%d" % p.resource_id()
    p.comma()
    control_id = p.number()
    p.comma()
    window_class = p.string().decode("ascii")
    p.comma()
    style = p.style(CONTROL_BASE_STYLE)
    geometry = []
    for _ in range(4):
        p.comma()
        geometry.append(p.number())
    ex_style = 0
    if p.is_punct(","):
        p.take()
        ex_style = p.number() & 0xFFFFFFFF
    return {"id": signed32(control_id), "class": window_class,
            "style": style, "ex_style": ex_style, "text": text,
            "geometry": geometry, "where": where}


def parse_dialog(p, dialog_id, where):
    kind = p.take()[1]  # DIALOG or DIALOGEX
    geometry = [p.number()]
    for _ in range(3):
        p.comma()
        geometry.append(p.number())
    if p.is_punct(","):
        if kind != "DIALOGEX":
            fail(p.where(), "a DIALOG has no help id")
        p.take()
        p.number()
    dialog = {"id": dialog_id, "geometry": geometry, "style": None,
              "ex_style": 0, "caption": b"", "has_caption": False,
              "font_name": None, "font_size": 0, "controls": [],
              "where": where}
    while not (p.is_word("BEGIN") or p.is_punct("{")):
        option = p.take()
        if option[0] != "name":
            fail(option[2], "expected a dialog option or BEGIN")
        if option[1] == "STYLE":
            dialog["style"] = p.style(0)
        elif option[1] == "EXSTYLE":
            dialog["ex_style"] = p.number() & 0xFFFFFFFF
        elif option[1] == "CAPTION":
            dialog["caption"] = p.string()
            dialog["has_caption"] = True
        elif option[1] == "FONT":
            dialog["font_size"] = p.number()
            p.comma()
            dialog["font_name"] = p.string()
            # DIALOGEX fonts may add weight, italic and character set.
            extras = 0
            while kind == "DIALOGEX" and p.is_punct(",") and extras < 3:
                p.take()
                p.number()
                extras += 1
        else:
            fail(option[2], "does not know the dialog option %s" % option[1])
    style = DEFAULT_DIALOG_STYLE if dialog["style"] is None else dialog["style"]
    if dialog["has_caption"]:
        style |= WS_CAPTION
    if dialog["font_name"] is not None:
        style |= DS_SETFONT
    dialog["style"] = style
    p.begin()
    while not p.is_end():
        if not p.is_word("CONTROL"):
            fail(p.where(), "only generic CONTROL statements are read here")
        dialog["controls"].append(parse_control(p))
    p.take()
    return dialog


def parse_rc(rc_path, header_path):
    tokens, symbols = tokenize_rc(rc_path, header_path)
    p = Parser(tokens, symbols, rc_path)
    dialogs = []
    while not p.at_end():
        where = p.where()
        if p.is_word("LANGUAGE"):
            p.take()
            p.number()
            p.comma()
            p.number()
            continue
        resource = p.resource_id()
        kind = p.peek()
        if kind[0] == "name" and kind[1] in ("DIALOG", "DIALOGEX"):
            dialog = parse_dialog(p, resource, where)
            if any(d["id"] == dialog["id"] for d in dialogs):
                fail(where, "dialog %d is defined twice" % dialog["id"])
            dialogs.append(dialog)
        elif kind[0] == "name" and kind[1] == "ICON":
            p.take()
            p.string()
        elif kind[0] == "name" and kind[1] == "VERSIONINFO":
            p.take()
            while not (p.is_word("BEGIN") or p.is_punct("{")):
                p.take()
            p.skip_block()
        elif kind[0] in ("name", "number") and \
                (kind[1] == "RT_MANIFEST" or kind[1] == 24):
            p.take()
            p.string()
        else:
            fail(kind[2], "does not know the resource statement %r" % (kind[1],))
    return dialogs


# ---- writing the C++ table ---------------------------------------------------------

def c_string(value):
    """A C string literal of the bytes: printable ASCII as is, the usual
    escapes, anything else as a three-digit octal escape (which, unlike a
    hexadecimal one, cannot run on into the next character). "?" is escaped
    so that no trigraph can form."""
    out = ['"']
    for byte in value:
        c = chr(byte)
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c == "?":
            out.append("\\?")
        elif c == "\r":
            out.append("\\r")
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif 0x20 <= byte < 0x7F:
            out.append(c)
        else:
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def write_table(dialogs, rc_path):
    lines = [
        "// The dialog templates of %s for the headless dialog manager."
        % os.path.basename(rc_path),
        "// Generated by tools/rc_templates.py at build time; do not edit.",
        '#include "app/platform/host/dialog_templates.h"',
        "",
        "#include <stddef.h>",
        "",
    ]
    for dialog in dialogs:
        if not dialog["controls"]:
            continue
        lines.append("static const TemplateControl kControls%d[] = {"
                     % dialog["id"])
        for control in dialog["controls"]:
            if control["ex_style"]:
                fail(control["where"],
                     "the table has no room for a control's extended style")
            x, y, cx, cy = control["geometry"]
            lines.append("    {%d, %s, 0x%08Xu, %s, %d, %d, %d, %d}," % (
                control["id"], c_string(control["class"].encode("ascii")),
                control["style"], c_string(control["text"]), x, y, cx, cy))
        lines.append("};")
        lines.append("")
    lines.append("const DialogTemplate kDialogTemplates[] = {")
    for dialog in dialogs:
        x, y, cx, cy = dialog["geometry"]
        controls = ("kControls%d" % dialog["id"]) if dialog["controls"] \
            else "NULL"
        font = dialog["font_name"] if dialog["font_name"] is not None else b""
        lines.append("    {%d, %s, 0x%08Xu, 0x%08Xu, %d, %d, %d, %d, %s, %d, "
                     "%s, %d}," % (
                         dialog["id"], c_string(dialog["caption"]),
                         dialog["style"], dialog["ex_style"], x, y, cx, cy,
                         c_string(font), dialog["font_size"], controls,
                         len(dialog["controls"])))
    lines += [
        "};",
        "",
        "const int kDialogTemplateCount =",
        "    (int)(sizeof kDialogTemplates / sizeof kDialogTemplates[0]);",
        "",
        "const DialogTemplate* find_dialog_template(int id) {",
        "  for (int i = 0; i < kDialogTemplateCount; ++i) {",
        "    if (kDialogTemplates[i].id == id) return &kDialogTemplates[i];",
        "  }",
        "  return NULL;",
        "}",
        "",
    ]
    return "\n".join(lines)


# ---- checking against a compiled .res --------------------------------------------

def read_res_entries(path):
    """(type, name, data) of each resource in a .res file; type and name are
    ints for ordinals and str for names."""
    with open(path, "rb") as f:
        data = f.read()
    entries = []
    offset = 0
    while offset + 8 <= len(data):
        data_size, header_size = struct.unpack_from("<II", data, offset)
        if header_size < 24 or offset + header_size + data_size > len(data):
            raise RcError("%s: damaged resource header at %d" % (path, offset))
        cursor = offset + 8
        res_type, cursor = read_name_or_ordinal(data, cursor)
        res_name, cursor = read_name_or_ordinal(data, cursor)
        body = data[offset + header_size:offset + header_size + data_size]
        if data_size:
            entries.append((res_type, res_name, body))
        offset += header_size + data_size
        offset = (offset + 3) & ~3
    return entries


def read_name_or_ordinal(data, cursor):
    first = struct.unpack_from("<H", data, cursor)[0]
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, cursor + 2)[0], cursor + 4
    return read_utf16(data, cursor)


def read_utf16(data, cursor):
    end = cursor
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[cursor:end].decode("utf-16-le"), end + 2


def read_sz_or_ord_text(data, cursor):
    """A template's class or title field: 0 (none), an ordinal, or text."""
    first = struct.unpack_from("<H", data, cursor)[0]
    if first == 0:
        return "", cursor + 2
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, cursor + 2)[0], cursor + 4
    return read_utf16(data, cursor)


def decode_dialog(body):
    """The fields of a compiled DLGTEMPLATEEX or DLGTEMPLATE."""
    extended = body[2:4] == b"\xff\xff"
    if extended:
        _, _, _, ex_style, style, count, x, y, cx, cy = \
            struct.unpack_from("<HHIIIHhhhh", body, 0)
        cursor = 26
    else:
        style, ex_style, count, x, y, cx, cy = \
            struct.unpack_from("<IIHhhhh", body, 0)
        cursor = 18
    _, cursor = read_sz_or_ord_text(body, cursor)  # menu
    _, cursor = read_sz_or_ord_text(body, cursor)  # window class
    caption, cursor = read_utf16(body, cursor)
    font_name, font_size = None, 0
    if style & DS_SETFONT:
        font_size = struct.unpack_from("<H", body, cursor)[0]
        cursor += 6 if extended else 2
        font_name, cursor = read_utf16(body, cursor)
    controls = []
    for _ in range(count):
        cursor = (cursor + 3) & ~3
        if extended:
            _, c_ex, c_style, c_x, c_y, c_cx, c_cy, c_id = \
                struct.unpack_from("<IIIhhhhI", body, cursor)
            cursor += 24
        else:
            c_style, c_ex, c_x, c_y, c_cx, c_cy, c_id = \
                struct.unpack_from("<IIhhhhH", body, cursor)
            c_id = c_id - 0x10000 if c_id & 0x8000 else c_id
            cursor += 18
        window_class, cursor = read_sz_or_ord_text(body, cursor)
        text, cursor = read_sz_or_ord_text(body, cursor)
        extra = struct.unpack_from("<H", body, cursor)[0]
        cursor += 2 + extra
        if isinstance(window_class, int):
            window_class = CLASS_ORDINALS.get(window_class, window_class)
        if isinstance(text, int):
            text = "#%d" % text
        controls.append({"id": signed32(c_id), "class": window_class,
                         "style": c_style, "ex_style": c_ex,
                         "text": text.encode("cp1252"),
                         "geometry": [c_x, c_y, c_cx, c_cy]})
    return {"style": style, "ex_style": ex_style,
            "geometry": [x, y, cx, cy], "caption": caption.encode("cp1252"),
            "font_name": None if font_name is None
            else font_name.encode("cp1252"),
            "font_size": font_size, "controls": controls}


def check_against_res(dialogs, res_path):
    """Differences between the templates read here and the ones windres
    compiled, one text per difference."""
    compiled = {name: decode_dialog(body)
                for res_type, name, body in read_res_entries(res_path)
                if res_type == 5}  # RT_DIALOG
    problems = []
    for dialog in dialogs:
        other = compiled.pop(dialog["id"], None)
        if other is None:
            problems.append("dialog %d is missing from %s"
                            % (dialog["id"], res_path))
            continue
        for field in ("style", "ex_style", "geometry", "caption",
                      "font_name", "font_size"):
            if dialog[field] != other[field]:
                problems.append("dialog %d: %s %r here, %r compiled" % (
                    dialog["id"], field, dialog[field], other[field]))
        if len(dialog["controls"]) != len(other["controls"]):
            problems.append("dialog %d: %d controls here, %d compiled" % (
                dialog["id"], len(dialog["controls"]),
                len(other["controls"])))
            continue
        for index, (mine, theirs) in enumerate(
                zip(dialog["controls"], other["controls"])):
            for field in ("id", "style", "ex_style", "text", "geometry"):
                if mine[field] != theirs[field]:
                    problems.append("dialog %d control %d: %s %r here, %r "
                                    "compiled" % (dialog["id"], index, field,
                                                  mine[field], theirs[field]))
            if mine["class"].lower() != str(theirs["class"]).lower():
                problems.append("dialog %d control %d: class %r here, %r "
                                "compiled" % (dialog["id"], index,
                                              mine["class"], theirs["class"]))
    for extra in sorted(compiled):
        problems.append("dialog %d is compiled but was not read" % extra)
    return problems


def main(argv):
    if len(argv) == 5 and argv[3] == "--check":
        dialogs = parse_rc(argv[1], argv[2])
        problems = check_against_res(dialogs, argv[4])
        for problem in problems:
            sys.stderr.write("rc_templates: %s\n" % problem)
        if problems:
            return 1
        print("rc_templates: %d dialog templates agree with %s"
              % (len(dialogs), argv[4]))
        return 0
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    dialogs = parse_rc(argv[1], argv[2])
    text = write_table(dialogs, argv[1])
    directory = os.path.dirname(os.path.abspath(argv[3]))
    os.makedirs(directory, exist_ok=True)
    temporary = argv[3] + ".tmp"
    with open(temporary, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(temporary, argv[3])
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except RcError as error:
        sys.stderr.write("rc_templates: %s\n" % error)
        sys.exit(1)
    except (OSError, UnicodeDecodeError, struct.error) as error:
        sys.stderr.write("rc_templates: %s\n" % error)
        sys.exit(1)
