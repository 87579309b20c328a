// The challenge reader of a 401 response: which WWW-Authenticate line and
// which challenge the parameters come from, where a parameter's name and
// its quoted value begin and end, and which values are refused with the
// state left as it was.
#include "web/challenge.h"

#include <gtest/gtest.h>
#include <string.h>

#include "web/digest.h"

namespace {

// Each challenge is refused, and the state an accepted one left is kept
// whole.
template <size_t N>
void expect_each_refused_with_nothing_changed(const char* const (&challenges)[N]) {
  for (const char* challenge : challenges) {
    SCOPED_TRACE(challenge);
    DigestState state;
    memset(&state, 0, sizeof state);
    ASSERT_EQ(
        parse_challenge("WWW-Authenticate: Digest realm=\"R0\", nonce=\"n0\"",
                        &state),
        0);
    state.nonce_count = 4;
    DigestState before = state;
    EXPECT_EQ(parse_challenge(challenge, &state), 1);
    EXPECT_EQ(memcmp(&state, &before, sizeof state), 0);
  }
}

// A value that would carry a line end, or any other control character,
// into the Authorization line is refused with nothing changed: echoed, it
// would end the request's headers early and smuggle a second request in.
TEST(DigestChallenge, ValuesHoldingControlCharactersAreRefused) {
  const char* const challenges[] = {
      "WWW-Authenticate: Digest realm=\"R\r\n\r\nGET /x HTTP/1.1\r\nX: \", "
      "nonce=\"n\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\nX-Injected: 1\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\", opaque=\"o\r\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\", qop=\"auth\tx\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\", algorithm=\"MD5\x7f\"",
      "WWW-Authenticate: Digest realm=\"R\x01\", nonce=\"n\"",
      // No closing quote: the value runs over the line end to the end.
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\r\n\r\n<html>",
  };
  expect_each_refused_with_nothing_changed(challenges);
}

// A challenge, whether it is accepted, and the fields it leaves.
struct ChallengeCase {
  const char* name;
  const char* challenge;
  int expected;
  const char* realm;
  const char* nonce;
  const char* qop;
  const char* opaque;
};

// Reads each case's challenge into a zeroed state and checks its fields.
template <size_t N>
void read_each(const ChallengeCase (&cases)[N]) {
  for (const ChallengeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DigestState state;
    memset(&state, 0, sizeof state);
    EXPECT_EQ(parse_challenge(c.challenge, &state), c.expected);
    EXPECT_STREQ(state.realm, c.realm);
    EXPECT_STREQ(state.nonce, c.nonce);
    EXPECT_STREQ(state.qop, c.qop);
    EXPECT_STREQ(state.opaque, c.opaque);
  }
}

// A parameter is found only where a parameter of the WWW-Authenticate
// line begins: never inside another name, never inside a quoted value,
// never on a later header line or in the page.
TEST(DigestChallenge, NamesMatchOnlyAtTheStartOfAParameterOfTheLine) {
  const ChallengeCase cases[] = {
      {"cnonce before nonce",
       "WWW-Authenticate: Digest cnonce=\"c\", realm=\"R\", nonce=\"n\"", 0,
       "R", "n", "", ""},
      {"only a cnonce",
       "WWW-Authenticate: Digest realm=\"R\", cnonce=\"c\"\r\n\r\n", 1, "R",
       "", "", ""},
      {"xrealm before realm",
       "WWW-Authenticate: Digest xrealm=\"X\", realm=\"R\", nonce=\"n\"", 0,
       "R", "n", "", ""},
      {"only an xrealm",
       "WWW-Authenticate: Digest xrealm=\"X\", nonce=\"n\"", 1, "", "", "",
       ""},
      {"xqop and xopaque are no qop or opaque",
       "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\", xqop=\"auth\", "
       "xopaque=\"o\"",
       0, "R", "n", "", ""},
      {"a name inside a quoted value",
       "WWW-Authenticate: Digest realm=\"R\", opaque=\"x, nonce=\", "
       "nonce=\"n\"",
       0, "R", "n", "", "x, nonce="},
      {"the nonce only in the page",
       "WWW-Authenticate: Digest realm=\"R\"\r\n\r\n"
       "<p>nonce=\"from-the-body\"</p>",
       1, "R", "", "", ""},
      {"qop only on the next header line",
       "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\"\r\n"
       "X-Other: qop=\"auth\"\r\n\r\n",
       0, "R", "n", "", ""},
      {"no blank after the comma",
       "WWW-Authenticate: Digest realm=\"R\",nonce=\"n\",qop=\"auth\","
       "opaque=\"o\"",
       0, "R", "n", "auth", "o"},
      {"tabs between parameters",
       "WWW-Authenticate:\tDigest\trealm=\"R\",\tnonce=\"n\"", 0, "R", "n", "",
       ""},
  };
  read_each(cases);
}

// A 401 may offer several challenges, on several WWW-Authenticate lines
// or several on one line (RFC 7235 section 4.1): the parameters come from
// the first Digest challenge, wherever it stands, and from nothing else.
TEST(DigestChallenge, TheDigestChallengeAmongSeveral) {
  const ChallengeCase cases[] = {
      {"Basic, then Digest on the next line",
       "WWW-Authenticate: Basic realm=\"B\"\r\n"
       "WWW-Authenticate: Digest realm=\"D\", nonce=\"n\", "
       "qop=\"auth\"\r\n\r\n",
       0, "D", "n", "auth", ""},
      {"Digest, then Basic on the next line",
       "WWW-Authenticate: Digest realm=\"D\", nonce=\"n\"\r\n"
       "WWW-Authenticate: Basic realm=\"B\", opaque=\"bo\"\r\n\r\n",
       0, "D", "n", "", ""},
      {"Basic, then Digest on one line",
       "WWW-Authenticate: Basic realm=\"B\", Digest realm=\"D\", nonce=\"n\", "
       "opaque=\"o\"\r\n\r\n",
       0, "D", "n", "", "o"},
      {"Digest, then Basic on one line",
       "WWW-Authenticate: Digest realm=\"D\", nonce=\"n\", Basic realm=\"B\", "
       "opaque=\"bo\"\r\n\r\n",
       0, "D", "n", "", ""},
      {"two Digest lines: the first is taken",
       "WWW-Authenticate: Digest realm=\"D1\", nonce=\"n1\"\r\n"
       "WWW-Authenticate: Digest realm=\"D2\", nonce=\"n2\", "
       "qop=\"auth\"\r\n\r\n",
       0, "D1", "n1", "", ""},
      {"Basic only", "WWW-Authenticate: Basic realm=\"B\"\r\n\r\n", 1, "", "",
       "", ""},
      {"the realm only in the Basic challenge",
       "WWW-Authenticate: Basic realm=\"B\", Digest nonce=\"n\"\r\n\r\n", 1,
       "", "", "", ""},
      {"a token68 challenge first",
       "WWW-Authenticate: Negotiate YIIB0g==, Digest realm=\"D\", "
       "nonce=\"n\"\r\n\r\n",
       0, "D", "n", "", ""},
      {"names, scheme and header in other letter cases",
       "WWW-Authenticate: Basic realm=\"B\"\r\n"
       "www-authenticate: DIGEST Realm=\"D\", NONCE=\"n\", "
       "Qop=\"auth\"\r\n\r\n",
       0, "D", "n", "auth", ""},
      {"another header line between",
       "WWW-Authenticate: Basic realm=\"B\"\r\nX-Other: nonce=\"x\"\r\n"
       "WWW-Authenticate: Digest realm=\"D\", nonce=\"n\"\r\n\r\n",
       0, "D", "n", "", ""},
      {"a Digest line only in the page",
       "WWW-Authenticate: Basic realm=\"B\"\r\n\r\n"
       "WWW-Authenticate: Digest realm=\"D\", nonce=\"n\"\r\n",
       1, "", "", "", ""},
      {"RFC 7235's example, folded, then Digest",
       "WWW-Authenticate: Newauth realm=\"apps\", type=1,\r\n"
       "                  title=\"Login to \\\"apps\\\"\", Basic "
       "realm=\"simple\"\r\n"
       "WWW-Authenticate: Digest realm=\"D\", nonce=\"n\"\r\n\r\n",
       0, "D", "n", "", ""},
      {"parameters parted by blanks only",
       "WWW-Authenticate: Digest realm=\"D\" nonce=\"n\" qop=\"auth\"", 0, "D",
       "n", "auth", ""},
      {"a line that names no scheme",
       "WWW-Authenticate: realm=\"R\", nonce=\"n\", opaque=\"o\"", 0, "R", "n",
       "", "o"},
  };
  read_each(cases);
}

// A quoted value may hold quoted-pairs (RFC 9110 section 5.6.4): an
// escaped quote never ends it, and an escaped character stands for
// itself. A value that then holds a quote or a backslash is refused, as
// it could not be written back between quotes.
TEST(DigestChallenge, QuotedPairsNeverEndAValue) {
  const ChallengeCase cases[] = {
      {"a Basic realm that only seems to hold a Digest challenge",
       "WWW-Authenticate: Basic realm=\"\\\",Digest realm=\",x=\",nonce=\","
       "y=\"\"",
       1, "", "", "", ""},
      {"an escaped quote in the nonce does not let it swallow the qop",
       "WWW-Authenticate: Digest realm=\"\",nonce=\"\\\"\",qop=\"a\"", 1, "", "",
       "", ""},
      {"an escaped character stands for itself",
       "WWW-Authenticate: Digest realm=\"R\\e\\alm\", nonce=\"n\\1\", "
       "qop=\"au\\th\", opaque=\"\\o\"",
       0, "Realm", "n1", "auth", "o"},
      {"an escaped quote in another parameter is passed over",
       "WWW-Authenticate: Digest title=\"a \\\"realm=\\\" b\", realm=\"R\", "
       "nonce=\"n\"",
       0, "R", "n", "", ""},
  };
  read_each(cases);
}

TEST(DigestChallenge, QuotedPairThatLeavesAQuoteOrABackslashIsRefused) {
  const char* const challenges[] = {
      "WWW-Authenticate: Digest realm=\"R\\\"x\", nonce=\"n\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\\\"x\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\", qop=\"a\\\"\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\", algorithm=\"\\\"M\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\", opaque=\"o\\\"\"",
      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n\\\\\"",
  };
  expect_each_refused_with_nothing_changed(challenges);
}

}  // namespace
