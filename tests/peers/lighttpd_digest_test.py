#!/usr/bin/env python3
"""Sets up lighttpd 1.4 as the device's web server guarding the status page
with HTTP Digest (mod_auth, mod_authn_file, an htdigest user file), for
tests/host/lighttpd_peer_test.cpp, which starts lighttpd on the result and
runs the real HTTP exchange against it. The user file's hash comes from
hashlib, independently of the code under test.

    lighttpd_digest_test.py prepare DIR ADDRESS PORT USER REALM PASSWORD

writes DIR/lighttpd.conf, DIR/htdigest and DIR/root/admin/advanced; then
`lighttpd -D -f DIR/lighttpd.conf` serves it on ADDRESS:PORT.
"""
import hashlib
import os
import sys

STATUS_PAGE = """<html><body><table>
<tr><td>Product Name:</td><td>ORVA-PEER-1</td></tr>
<tr><td>MAC Address:</td><td>000E08123456</td></tr>
<tr><td>Software Version:</td><td>4.2.0</td></tr>
<tr><td>Hardware Version:</td><td><b>1.1</b></td></tr>
<tr><td>Serial Number:</td><td>PEER0001</td></tr>
</table></body></html>
"""

CONFIG = """server.document-root = "{root}"
server.port = {port}
server.bind = "{address}"
server.errorlog = "{directory}/error.log"
server.modules = ("mod_auth", "mod_authn_file")
mimetype.assign = ("" => "text/html")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{directory}/htdigest"
auth.require = ("/admin/" => ("method" => "digest", "realm" => "{realm}",
                              "require" => "valid-user"))
# Close after each response: the exchange reads until the close.
server.max-keep-alive-requests = 0
"""


def prepare(directory, address, port, user, realm, password):
    root = os.path.join(directory, "root")
    os.makedirs(os.path.join(root, "admin"), exist_ok=True)
    with open(os.path.join(root, "admin", "advanced"), "w") as page:
        page.write(STATUS_PAGE)
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode())
    with open(os.path.join(directory, "htdigest"), "w") as users:
        users.write("%s:%s:%s\n" % (user, realm, ha1.hexdigest()))
    with open(os.path.join(directory, "lighttpd.conf"), "w") as config:
        config.write(CONFIG.format(root=root, port=int(port), address=address,
                                   directory=directory, realm=realm))


def main(argv):
    if len(argv) == 8 and argv[1] == "prepare":
        prepare(*argv[2:])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
