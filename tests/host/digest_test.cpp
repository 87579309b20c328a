// HTTP Digest: reading a challenge into DigestState and the exact
// Authorization lines for each variant. The expected lines were computed
// with Python's hashlib: python3 tests/host/support/digest_expected.py
#include "web/digest.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "app/platform/platform.h"
#include "base/random.h"

namespace {

class Digest : public ::testing::Test {
 protected:
  // parse_challenge compares with what the state already holds, such as the last nonce and its
  // count, so each test has to start from known contents.
  void SetUp() override { memset(&state, 0, sizeof state); }
  DigestState state;
};

// What the password dialog and http_get add before a request is built;
// the cnonce is pinned so that the expected lines can be fixed.
void prepare_request(DigestState* state, uint32_t nonce_count) {
  // Call this after parse_challenge, which draws a cnonce of its own and may reset the count; in
  // the other order both pinned values could be lost.
  snprintf(state->user_name, sizeof state->user_name, "admin");
  snprintf(state->password, sizeof state->password, "orva-Pa55");
  snprintf(state->uri, sizeof state->uri, "/admin/advanced");
  snprintf(state->cnonce, sizeof state->cnonce, "3f2a");
  state->nonce_count = nonce_count;
}

// Builds the line in a buffer with ample room and returns it, checking on the way that the
// returned length leaves out the NUL.
std::string authorization_line(const DigestState& state) {
  char line[2048];
  // With no zero bytes in the buffer beforehand, strlen can only agree with the returned length if
  // the builder wrote its NUL right behind the last character.
  memset(line, 'X', sizeof line);
  int length = build_authorization(&state, line, sizeof line);
  EXPECT_EQ(length, (int)strlen(line));
  return std::string(line);
}

// The next value draw_random gives after seed_random(seed), as "%x".
std::string drawn_cnonce(unsigned int seed, int draws_before) {
  // Reads the value ahead of time, then seeds again and repeats the earlier draws. The generator
  // is left just before that value, so the next draw, the one inside parse_challenge, gives the
  // same one.
  seed_random(seed);
  for (int i = 0; i < draws_before; ++i) draw_random();
  int value = draw_random();
  EXPECT_GE(value, 0);
  // 32767 is 7fff in hex, so the text has at most four digits, and a draw of 0 still gives the one
  // digit "0".
  EXPECT_LE(value, 32767);
  char text[16];
  snprintf(text, sizeof text, "%x", (unsigned int)value);
  seed_random(seed);
  for (int i = 0; i < draws_before; ++i) draw_random();
  return text;
}

// Compares whole lines, so the order of the parameters, the quoting and the closing line end are
// fixed along with the hash. A change to any of them in build_authorization fails here.
TEST_F(Digest, AuthorizationLineForEachVariant) {
  struct Case {
    const char* name;
    const char* challenge;
    uint32_t nonce_count;
    const char* line;
  };
  // An absent algorithm is still written, as algorithm="", while an absent opaque is left out.
  // Without a qop the line has no qop, nc or cnonce either. The qop and algorithm are echoed in
  // the letter case they came in, and the qop stands without quotes even when it is a list.
  const Case cases[] = {
      {"qop and algorithm absent (RFC 2069)",
       "WWW-Authenticate: Digest realm=\"ORVA Device\", "
       "nonce=\"a1b2c3d4e5\"\r\n"
       "Content-Length: 0\r\n\r\n",
       1,
       "Authorization: Digest username=\"admin\",realm=\"ORVA Device\","
       "nonce=\"a1b2c3d4e5\",uri=\"/admin/advanced\",algorithm=\"\","
       "response=\"df29783a9a1f4a08b266131025447671\"\r\n"},
      {"auth, MD5, opaque; parameters in another order",
       "WWW-Authenticate: Digest qop=\"auth\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\","
       " algorithm=\"MD5\", nonce=\"n0nce-2\", realm=\"ORVA\"\r\n\r\n",
       1,
       "Authorization: Digest "
       "username=\"admin\",realm=\"ORVA\",nonce=\"n0nce-2\","
       "uri=\"/admin/advanced\",algorithm=\"MD5\","
       "response=\"deb565ddad762ab83381aa11ffa8daf7\","
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\",qop=auth,nc=000000001,"
       "cnonce=\"3f2a\"\r\n"},
      {"qop list auth,auth-int kept whole, no entity hash",
       "WWW-Authenticate: Digest "
       "realm=\"ORVA\",nonce=\"XyZ123\",qop=\"auth,auth-int\"",
       1,
       "Authorization: Digest "
       "username=\"admin\",realm=\"ORVA\",nonce=\"XyZ123\","
       "uri=\"/admin/advanced\",algorithm=\"\","
       "response=\"49af0a730e3f8692b63268648a972611\",qop=auth,auth-int,"
       "nc=000000001,cnonce=\"3f2a\"\r\n"},
      {"auth-int with MD5-sess and opaque",
       "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"n-4\", "
       "algorithm=\"MD5-sess\","
       " qop=\"auth-int\", opaque=\"op4\"\r\n",
       1,
       "Authorization: Digest username=\"admin\",realm=\"ORVA\",nonce=\"n-4\","
       "uri=\"/admin/advanced\",algorithm=\"MD5-sess\","
       "response=\"04ffdb9bbda7b19ba152dbc500098551\",opaque=\"op4\","
       "qop=auth-int,nc=000000001,cnonce=\"3f2a\"\r\n"},
      {"auth-int and md5-sess in odd letter case",
       "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"n-5\", "
       "algorithm=\"md5-SESS\","
       " qop=\"Auth-Int\"\r\n",
       1,
       "Authorization: Digest username=\"admin\",realm=\"ORVA\",nonce=\"n-5\","
       "uri=\"/admin/advanced\",algorithm=\"md5-SESS\","
       "response=\"6175eb99df73933e9ecd57ca2c68c550\",qop=Auth-Int,"
       "nc=000000001,cnonce=\"3f2a\"\r\n"},
      {"MD5-sess without qop, opaque",
       "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"n-6\", "
       "algorithm=\"mD5-SeSs\","
       " opaque=\"op6\"\r\n",
       1,
       "Authorization: Digest username=\"admin\",realm=\"ORVA\",nonce=\"n-6\","
       "uri=\"/admin/advanced\",algorithm=\"mD5-SeSs\","
       "response=\"370a394e3382e4dce8ded7dfdc08a5b3\",opaque=\"op6\"\r\n"},
      {"count 26 is 00000001a",
       "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"n-7\", "
       "algorithm=\"MD5\","
       " qop=\"auth\"\r\n",
       26,
       "Authorization: Digest username=\"admin\",realm=\"ORVA\",nonce=\"n-7\","
       "uri=\"/admin/advanced\",algorithm=\"MD5\","
       "response=\"e48136b9fac878b897b8476e7cd4b1df\",qop=auth,nc=00000001a,"
       "cnonce=\"3f2a\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's state, so it is cleared for each one; no count or text from
    // the case before can reach this case's line.
    memset(&state, 0, sizeof state);
    ASSERT_EQ(parse_challenge(c.challenge, &state), 0);
    // A nonce not seen before starts at zero. The count for the request is put in afterwards by
    // prepare_request.
    EXPECT_EQ(state.nonce_count, 0u);
    prepare_request(&state, c.nonce_count);
    EXPECT_EQ(authorization_line(state), c.line);
  }
}

TEST_F(Digest, ParsedFieldsOfAChallenge) {
  // lighttpd's form: algorithm unquoted (so absent), charset ignored.
  const char* challenge =
      "WWW-Authenticate: Digest realm=\"lighty zone\", charset=\"UTF-8\", "
      "algorithm=MD5, nonce=\"65f1c2:1f0e\", qop=\"auth\"\r\n\r\n<html></html>";
  // The charset lies between two known parameters and the unquoted algorithm ends at its comma, so
  // this also checks that the reader finds its place again after a value it does not take.
  ASSERT_EQ(parse_challenge(challenge, &state), 0);
  EXPECT_STREQ(state.realm, "lighty zone");
  EXPECT_STREQ(state.nonce, "65f1c2:1f0e");
  // The copy of the nonce is what the next challenge is compared with to decide whether the count
  // goes on.
  EXPECT_STREQ(state.last_nonce, "65f1c2:1f0e");
  EXPECT_STREQ(state.qop, "auth");
  EXPECT_STREQ(state.algorithm, "");
  EXPECT_STREQ(state.opaque, "");
}

TEST_F(Digest, UnquotedParametersCountAsAbsent) {
  const char* challenge =
      "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"n1\", qop=auth, "
      "algorithm=MD5-sess, opaque=abc\r\n";
  // Only the realm and the nonce are required, so the challenge is accepted although its other
  // three values are dropped.
  ASSERT_EQ(parse_challenge(challenge, &state), 0);
  EXPECT_STREQ(state.qop, "");
  EXPECT_STREQ(state.algorithm, "");
  EXPECT_STREQ(state.opaque, "");
  prepare_request(&state, 1);
  std::string line = authorization_line(state);
  // The commas on both sides make sure that the whole parameter is empty and that "MD5-sess" was
  // not echoed in part.
  EXPECT_NE(line.find(",algorithm=\"\","), std::string::npos) << line;
  EXPECT_EQ(line.find("qop="), std::string::npos) << line;
  // This cannot match inside the nonce parameter, which is always in the line: "nonce=" holds
  // "nce=" but not "nc=".
  EXPECT_EQ(line.find("nc="), std::string::npos) << line;
  EXPECT_EQ(line.find("cnonce="), std::string::npos) << line;
  EXPECT_EQ(line.find("opaque="), std::string::npos) << line;
}

TEST_F(Digest, ValueWithoutClosingQuoteRunsToTheEnd) {
  // The end of the string closes the value here. The refusal of an unclosed quote in the other
  // challenge tests comes from the line end that the value then takes in.
  ASSERT_EQ(parse_challenge(
                "WWW-Authenticate: Digest realm=\"R\", nonce=\"tail", &state),
            0);
  EXPECT_STREQ(state.nonce, "tail");
}

// The state is used again from challenge to challenge. If the old values stayed, the next response
// would be computed with MD5-sess and a qop that the second challenge never offered.
TEST_F(Digest, SecondChallengeEmptiesWhatItLacks) {
  ASSERT_EQ(
      parse_challenge("WWW-Authenticate: Digest realm=\"A\", nonce=\"n1\", "
                      "algorithm=\"MD5-sess\", qop=\"auth\", opaque=\"o1\"",
                      &state),
      0);
  EXPECT_STREQ(state.algorithm, "MD5-sess");
  EXPECT_STREQ(state.qop, "auth");
  EXPECT_STREQ(state.opaque, "o1");
  ASSERT_EQ(parse_challenge(
                "WWW-Authenticate: Digest realm=\"B\", nonce=\"n2\"", &state),
            0);
  EXPECT_STREQ(state.realm, "B");
  EXPECT_STREQ(state.algorithm, "");
  EXPECT_STREQ(state.qop, "");
  EXPECT_STREQ(state.opaque, "");
}

TEST_F(Digest, NewNonceResetsTheCountAndTheSameNonceKeepsIt) {
  ASSERT_EQ(parse_challenge(
                "WWW-Authenticate: Digest realm=\"A\", nonce=\"n1\"", &state),
            0);
  // Stands for two requests already sent with n1. The count must go on from there while the server
  // repeats the nonce, because Digest counts the requests made with one nonce.
  state.nonce_count = 2;
  ASSERT_EQ(parse_challenge(
                "WWW-Authenticate: Digest realm=\"A\", nonce=\"n1\"", &state),
            0);
  EXPECT_EQ(state.nonce_count, 2u);
  // The comparison is exact: a nonce differing only in case is new.
  ASSERT_EQ(parse_challenge(
                "WWW-Authenticate: Digest realm=\"A\", nonce=\"N1\"", &state),
            0);
  // N1 is a different nonce from n1, so its count starts again and it becomes the one to compare
  // with next time.
  EXPECT_EQ(state.nonce_count, 0u);
  EXPECT_STREQ(state.last_nonce, "N1");
}

TEST_F(Digest, EveryAcceptedChallengeDrawsANewCnonce) {
  const char* challenge =
      "WWW-Authenticate: Digest realm=\"A\", nonce=\"same\"";
  // The nonce is the same in each round, which shows that the cnonce is drawn anew even when the
  // count is kept. In round 2, for example, two values are skipped and the challenge must take the
  // third.
  for (int draw = 0; draw < 3; ++draw) {
    std::string expected = drawn_cnonce(4711, draw);
    ASSERT_EQ(parse_challenge(challenge, &state), 0);
    EXPECT_EQ(std::string(state.cnonce), expected) << "challenge " << draw;
    // One to four hex digits, the range that drawn_cnonce allows for.
    EXPECT_GE(strlen(state.cnonce), 1u);
    EXPECT_LE(strlen(state.cnonce), 4u);
  }
  // A refused challenge draws nothing.
  std::string next = drawn_cnonce(99, 0);
  // Refused because it has no nonce. Had it drawn a value, the accepted challenge after it would
  // get the second value after the seed and not the first, which is the one held in next.
  EXPECT_EQ(parse_challenge("WWW-Authenticate: Digest realm=\"A\"", &state), 1);
  ASSERT_EQ(parse_challenge(challenge, &state), 0);
  EXPECT_EQ(std::string(state.cnonce), next);
}

TEST_F(Digest, ChallengesWithoutRealmOrNonceAreRefused) {
  ASSERT_EQ(
      parse_challenge("WWW-Authenticate: Digest realm=\"Old\", nonce=\"n0\", "
                      "qop=\"auth\", opaque=\"o\"",
                      &state),
      0);
  // A count other than zero makes a reset visible: a refused challenge with the new nonce n9 must
  // not start the count again.
  state.nonce_count = 3;
  // A full copy, compared byte by byte below, so a change to any field shows, including the cnonce
  // and the last nonce, which are not checked by name.
  DigestState before = state;

  // No realm (an unquoted one is no realm): nothing changes.
  const char* without_realm[] = {
      "WWW-Authenticate: Digest nonce=\"n9\", qop=\"auth-int\"",
      "WWW-Authenticate: Digest realm=Bare, nonce=\"n9\"",
      "WWW-Authenticate: Basic",
  };
  for (const char* challenge : without_realm) {
    EXPECT_EQ(parse_challenge(challenge, &state), 1) << challenge;
    EXPECT_EQ(memcmp(&state, &before, sizeof state), 0) << challenge;
  }

  // A realm but no nonce: refused, with only the realm replaced.
  EXPECT_EQ(parse_challenge("WWW-Authenticate: Digest realm=\"New\", nonce=n9, "
                            "qop=\"auth-int\"",
                            &state),
            1);
  EXPECT_STREQ(state.realm, "New");
  // Puts the one allowed change into the copy so that memcmp can check all the rest. "New" is as
  // long as "Old", so no byte of the old realm is left behind the NUL in either of them.
  snprintf(before.realm, sizeof before.realm, "New");
  EXPECT_EQ(memcmp(&state, &before, sizeof state), 0);
}

// A value wider than its field is refused, never cut: a cut nonce, realm
// or opaque gives a response the server rejects, and a cut qop or
// algorithm would be echoed as something the server never offered.
TEST_F(Digest, ValuesWiderThanTheirFieldsAreRefused) {
  struct Case {
    const char* parameter;
    size_t length;
    int expected;
  };
  // The accepted and refused lengths meet at the field size less one byte for the NUL: 127
  // characters fit a realm or nonce and 128 do not, and for qop and algorithm the limit lies
  // between 15 and 16.
  const Case cases[] = {
      {"realm", 127, 0},    {"realm", 128, 1},  {"nonce", 127, 0},
      {"nonce", 128, 1},    {"opaque", 127, 0}, {"opaque", 200, 1},
      {"qop", 15, 0},       {"qop", 16, 1},     {"algorithm", 15, 0},
      {"algorithm", 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parameter) + " of " + std::to_string(c.length));
    memset(&state, 0, sizeof state);
    ASSERT_EQ(
        parse_challenge("WWW-Authenticate: Digest realm=\"R0\", nonce=\"n0\"",
                        &state),
        0);
    // The challenges below carry a nonce other than n0, so a reset of the count before the refusal
    // would change this 7 and fail the comparison.
    state.nonce_count = 7;
    DigestState before = state;

    std::string value(c.length, 'v');
    std::string challenge = "WWW-Authenticate: Digest ";
    // The realm and the nonce are required, so each is added unless it is the parameter under
    // test. A refusal can then only come from the length. For qop the challenge reads realm="R1",
    // nonce="n1", qop="vvv...".
    if (strcmp(c.parameter, "realm") != 0) challenge += "realm=\"R1\", ";
    if (strcmp(c.parameter, "nonce") != 0) challenge += "nonce=\"n1\", ";
    challenge += std::string(c.parameter) + "=\"" + value + "\"";

    ASSERT_EQ(parse_challenge(challenge.c_str(), &state), c.expected);
    if (c.expected == 1) {
      // R1 or n1 may have been read before the value that is too long, yet neither may be left in
      // the state.
      EXPECT_EQ(memcmp(&state, &before, sizeof state), 0);
      continue;
    }
    // Picks the field that belongs to the parameter's name; the last branch stands for algorithm,
    // the only name left in the table. A new parameter in the table needs a branch of its own
    // here.
    const char* field = strcmp(c.parameter, "realm") == 0    ? state.realm
                        : strcmp(c.parameter, "nonce") == 0  ? state.nonce
                        : strcmp(c.parameter, "opaque") == 0 ? state.opaque
                        : strcmp(c.parameter, "qop") == 0    ? state.qop
                                                             : state.algorithm;
    EXPECT_EQ(std::string(field), value);
  }
}

TEST_F(Digest, LineThatDoesNotFitIsNotWritten) {
  ASSERT_EQ(
      parse_challenge("WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"n-7\", "
                      "algorithm=\"MD5\", qop=\"auth\"",
                      &state),
      0);
  prepare_request(&state, 26);
  // The same state is built once with plenty of room, which gives both the expected text and the
  // exact size to test around.
  std::string full = authorization_line(state);
  char out[512];
  // Exactly enough room (line and NUL), then one byte short.
  memset(out, 'X', sizeof out);
  // The size passed in counts the NUL, while the returned length does not, so a line of n
  // characters needs n + 1 bytes.
  EXPECT_EQ(build_authorization(&state, out, (int)full.size() + 1),
            (int)full.size());
  EXPECT_EQ(std::string(out), full);
  memset(out, 'X', sizeof out);
  // One byte short gives 0 and an empty string, so a caller never sends a line that was cut off.
  EXPECT_EQ(build_authorization(&state, out, (int)full.size()), 0);
  EXPECT_EQ(out[0], '\0');
  // This is the first byte beyond the size that was passed in, so it must still hold the fill.
  EXPECT_EQ(out[full.size()], 'X');
}

// RFC 2617 section 3.5's example, with its eight-digit nonce count: the
// request digest is independent of how the count is formatted.
TEST_F(Digest, Rfc2617Example) {
  // An MD5 digest in hex is 32 characters, plus one for the NUL.
  char ha1[33];
  char response[33];
  // Has to run first, as its result goes into digest_response. The empty algorithm means plain
  // MD5, so this hash covers the user name, realm and password; the nonce and cnonce would only
  // enter it with MD5-sess.
  digest_ha1("", "Mufasa", "testrealm@host.com", "Circle Of Life",
             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", ha1);
  // With qop "auth" the response covers the nonce, the count as text, the cnonce and the qop,
  // besides the hash of the method and URI. Another spelling of the count, such as one more
  // leading zero, would give another response.
  digest_response(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001",
                  "0a4f113b", "auth", "GET", "/dir/index.html", "", response);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
}

}  // namespace
