"""Self-tests of the device's own MD5 and of its Digest checks."""

import contextlib
import hashlib
import io
import os
import unittest

import helpers  # noqa: F401  (sets the import path)
from orva_device.config import parse_args
from orva_device.digest import (DigestGuard, NonceKeeper, ha1,
                                parse_auth_params, request_digest)
from orva_device.md5 import MD5, md5_hex
from helpers import wizard_authorization


class Md5Test(unittest.TestCase):
    def test_rfc1321_suite(self):
        # RFC 1321 appendix A.5.
        cases = {
            "": "d41d8cd98f00b204e9800998ecf8427e",
            "a": "0cc175b9c0f1b6a831c399e269772661",
            "abc": "900150983cd24fb0d6963f7d28e17f72",
            "message digest": "f96b697d7cb7938d525a2f31aaf161d0",
            "abcdefghijklmnopqrstuvwxyz": "c3fcd3d76192e4007dfb496cca67e13b",
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789":
                "d174ab98d277d9f5a5611c2c9f419d9f",
            "1234567890" * 8: "57edf4a22be3c955ac49da2e2107b67a",
        }
        for text, expected in cases.items():
            with self.subTest(text=text[:20]):
                self.assertEqual(md5_hex(text), expected)

    def test_against_hashlib_every_length_around_block_edges(self):
        data = os.urandom(1100)
        for length in list(range(0, 200)) + [447, 448, 511, 512, 513, 1023, 1024, 1100]:
            with self.subTest(length=length):
                self.assertEqual(md5_hex(data[:length]),
                                 hashlib.md5(data[:length]).hexdigest())

    def test_incremental_updates_equal_one_update(self):
        data = os.urandom(777)
        for cut in (1, 63, 64, 65, 300):
            ctx = MD5()
            for offset in range(0, len(data), cut):
                ctx.update(data[offset:offset + cut])
            self.assertEqual(ctx.hexdigest(), hashlib.md5(data).hexdigest())


def guard(**kw):
    base = dict(user="Mufasa", password="Circle Of Life",
                realm="testrealm@host.com", qop="auth", algorithm=None,
                opaque="5ccc069c403ebaf9f0171e9517f40e41",
                nonces=NonceKeeper("stay", 0, "dcd98b7102dd2f0e8b11d0f600bfb0c093"))
    base.update(kw)
    return DigestGuard(**base)


class DigestTest(unittest.TestCase):
    # RFC 2617 section 3.5, with the erratum's response for its values.
    MUFASA = ('Digest username="Mufasa", realm="testrealm@host.com", '
              'nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", '
              'qop=auth, nc=00000001, cnonce="0a4f113b", '
              'response="6629fae49393a05397450978507c4ef1", '
              'opaque="5ccc069c403ebaf9f0171e9517f40e41"')

    def test_rfc2617_example_is_accepted(self):
        verdict, details = guard().check(self.MUFASA, "GET", "/dir/index.html")
        self.assertEqual(verdict, "ok")
        self.assertEqual(details["nc"], "00000001")

    def test_rfc2617_example_digest_value(self):
        h = ha1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "", "")
        self.assertEqual(request_digest(
            h, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b",
            "auth", "GET", "/dir/index.html"),
            "6629fae49393a05397450978507c4ef1")

    def test_parse_params_quoting(self):
        self.assertEqual(parse_auth_params('a="x, y",b=tok , c="q\\"d"'),
                         {"a": "x, y", "b": "tok", "c": 'q"d'})
        self.assertIsNone(parse_auth_params('a="unterminated'))
        self.assertIsNone(parse_auth_params('a b'))
        self.assertEqual(parse_auth_params('qop=auth,auth-int,nc=01'),
                         {"qop": "auth,auth-int", "nc": "01"})

    def _challenge(self, g):
        return "WWW-Authenticate: " + g.challenge()[0]

    def test_wizard_lines_for_each_challenge_form(self):
        # (qop, algorithm, opaque) the device offers; the wizard's line,
        # built independently with hashlib, must pass.
        forms = [(None, None, None), ("auth", None, None),
                 ("auth", "MD5", "op1"), ("auth,auth-int", "MD5", None),
                 ("auth-int", None, None), ("auth", "MD5-sess", "xyz"),
                 ("auth-int", "MD5-sess", None), ("auth", "md5-sess", None)]
        for qop, algorithm, opaque in forms:
            with self.subTest(qop=qop, algorithm=algorithm, opaque=opaque):
                g = guard(user="admin", password="secret", realm="ORVA",
                          qop=qop, algorithm=algorithm, opaque=opaque,
                          nonces=NonceKeeper("stay"))
                line = wizard_authorization(self._challenge(g), "admin",
                                            "secret", "/admin/advanced", 1)
                value = line.split(": ", 1)[1]
                self.assertEqual(g.check(value, "GET", "/admin/advanced")[0], "ok")

    def test_md5_sess_without_qop_cannot_be_verified(self):
        # Without qop the line carries no cnonce, yet MD5-sess hashes one
        # into H(A1): no server can check it, and the device refuses it.
        g = guard(user="admin", password="secret", realm="ORVA", qop=None,
                  algorithm="MD5-sess", opaque=None, nonces=NonceKeeper("stay"))
        line = wizard_authorization(self._challenge(g), "admin", "secret",
                                    "/admin/advanced", 1)
        self.assertNotIn("cnonce", line)
        self.assertEqual(g.check(line.split(": ", 1)[1], "GET",
                                 "/admin/advanced")[0], "wrong-response")

    def test_faults_in_the_line(self):
        g = guard(user="admin", password="secret", realm="ORVA", qop="auth",
                  algorithm="MD5", opaque="op", nonces=NonceKeeper("stay"))
        good = wizard_authorization(self._challenge(g), "admin", "secret",
                                    "/admin/advanced", 7).split(": ", 1)[1]
        no_qop = wizard_authorization(
            'WWW-Authenticate: Digest realm="ORVA", nonce="%s", opaque="op", '
            'algorithm="MD5"' % g.nonces.current(), "admin", "secret",
            "/admin/advanced", 1).split(": ", 1)[1]
        cases = [
            ("wrong password", wizard_authorization(
                self._challenge(g), "admin", "bad", "/admin/advanced", 8)
             .split(": ", 1)[1], "/admin/advanced", "wrong-response"),
            ("uri of another path", good, "/admin/upgrade?x", "uri-mismatch"),
            ("other user", good.replace('username="admin"', 'username="root"'),
             "/admin/advanced", "wrong-user"),
            ("opaque dropped", good.replace(',opaque="op"', ""),
             "/admin/advanced", "opaque-mismatch"),
            ("algorithm changed", good.replace('algorithm="MD5"',
                                               'algorithm="MD5-sess"'),
             "/admin/advanced", "algorithm-mismatch"),
            ("nc not hex", good.replace("nc=000000007", "nc=00000000g"),
             "/admin/advanced", "bad-nc"),
            ("cnonce missing", good.replace(',cnonce="1a2b"', ""),
             "/admin/advanced", "malformed"),
            ("qop left out", no_qop, "/admin/advanced", "qop-missing"),
            ("not digest", "Basic YWRtaW46c2VjcmV0", "/admin/advanced",
             "not-digest"),
            ("unknown nonce", good.replace(g.nonces.current(), "feedface"),
             "/admin/advanced", "unknown-nonce"),
        ]
        for name, value, uri, verdict in cases:
            with self.subTest(name):
                self.assertEqual(g.check(value, "GET", uri)[0], verdict)
        # The good line still passes after all of the above, once.
        self.assertEqual(g.check(good, "GET", "/admin/advanced")[0], "ok")
        self.assertEqual(g.check(good, "GET", "/admin/advanced")[0], "nc-replay")

    def test_nc_hashed_as_sent_whatever_its_length(self):
        g = guard(user="u", password="p", realm="r", qop="auth",
                  opaque=None, nonces=NonceKeeper("stay", 0, "N"))
        for nc in ("1", "00000002", "000000003", "00000000A"):
            with self.subTest(nc=nc):
                h = ha1("MD5", "u", "r", "p", "N", "c")
                response = hashlib.md5(
                    f"{h}:N:{nc}:c:auth:{hashlib.md5(b'GET:/x').hexdigest()}"
                    .encode()).hexdigest()
                line = (f'Digest username="u",realm="r",nonce="N",uri="/x",'
                        f'response="{response}",qop=auth,nc={nc},cnonce="c"')
                self.assertEqual(g.check(line, "GET", "/x")[0], "ok")

    def test_qop_list_sent_whole_is_hashed_without_entity(self):
        g = guard(user="u", password="p", realm="r", qop="auth,auth-int",
                  opaque=None, nonces=NonceKeeper("stay", 0, "N"))
        line = wizard_authorization(self._challenge(g), "u", "p", "/x", 1)
        self.assertEqual(g.check(line.split(": ", 1)[1], "GET", "/x")[0], "ok")
        strict = guard(user="u", password="p", realm="r", qop="auth,auth-int",
                       opaque=None, nonces=NonceKeeper("stay", 0, "N"),
                       strict_qop=True)
        self.assertEqual(strict.check(line.split(": ", 1)[1], "GET", "/x")[0],
                         "qop-invalid")

    def test_nonce_policies(self):
        # (policy, nonce changes between challenges, changes after restart)
        for policy, between, after_restart in [("stay", False, False),
                                               ("restart", False, True),
                                               ("rotate", True, True),
                                               ("stale", False, True)]:
            with self.subTest(policy=policy):
                keeper = NonceKeeper(policy)
                first = keeper.for_challenge()
                second = keeper.for_challenge()
                self.assertEqual(first != second, between)
                keeper.restart()
                self.assertEqual(keeper.for_challenge() != second, after_restart)

    def test_restart_turns_a_right_old_digest_into_stale(self):
        g = guard(user="admin", password="secret", realm="ORVA", qop="auth",
                  opaque=None, nonces=NonceKeeper("restart"))
        challenge = self._challenge(g)
        first = wizard_authorization(challenge, "admin", "secret", "/a", 1)
        self.assertEqual(g.check(first.split(": ", 1)[1], "GET", "/a")[0], "ok")
        g.nonces.restart()
        again = wizard_authorization(challenge, "admin", "secret", "/a", 2)
        self.assertEqual(g.check(again.split(": ", 1)[1], "GET", "/a")[0], "stale")
        self.assertIn("stale=TRUE", g.challenge(stale=True)[0])

    def test_stale_policy_allows_one_use_per_nonce(self):
        g = guard(user="admin", password="secret", realm="ORVA", qop="auth",
                  opaque=None, nonces=NonceKeeper("stale"))
        challenge = self._challenge(g)
        for count, verdict in ((1, "ok"), (2, "stale")):
            line = wizard_authorization(challenge, "admin", "secret", "/a", count)
            self.assertEqual(g.check(line.split(": ", 1)[1], "GET", "/a")[0], verdict)


class SettingsTest(unittest.TestCase):
    def test_scenario_pairs_map_onto_options(self):
        cfg = parse_args(["password=secret", "qop=auth,auth-int",
                          "algorithm=MD5-sess", "nonce=rotate", "version=1.0.0",
                          "fault=close-empty@first,garbage:10@after-flash",
                          "--set", "tftp-fault=drop-data:3:2", "http_port=8080"])
        self.assertEqual((cfg.password, cfg.qop, cfg.algorithm, cfg.nonce,
                          cfg.http_port), ("secret", "auth,auth-int",
                                           "MD5-sess", "rotate", 8080))
        self.assertEqual([f.as_text() for f in cfg.fault],
                         ["close-empty@first", "garbage:10@after-flash"])
        self.assertEqual((cfg.tftp_fault[0].kind, cfg.tftp_fault[0].block,
                          cfg.tftp_fault[0].extra), ("drop-data", 3, ["2"]))

    def test_bad_settings_are_refused(self):
        for bad in (["fault=explode"], ["fault=refuse@first"],
                    ["fault=close-empty@sometimes"], ["nosuch=1"],
                    ["tftp_fault=stall"], ["omit_labels=colour"]):
            with self.subTest(bad=bad), \
                    contextlib.redirect_stderr(io.StringIO()):
                with self.assertRaises(SystemExit):
                    parse_args(bad)


if __name__ == "__main__":
    unittest.main()
