// The HTTP exchange against small scripted servers on loopback: the exact
// request bytes, response handling at the buffer's capacity, the local
// port walk, the endings of the run, status classification, scraping of
// labelled values and the cancel of a read from another thread.
#include "web/http.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/session.h"
#include "base/text.h"
#include "tests/host/support/tcp_test_server.h"
#include "tests/host/support/test_support.h"
#include "web/digest.h"
#include "web/status_page.h"

// Found by the tests' comparisons (beside the type, for lookup).
inline bool operator==(const ExchangeResult& a, const ExchangeResult& b) {
  return a.outcome == b.outcome && a.length == b.length;
}

inline void PrintTo(const ExchangeResult& r, std::ostream* out) {
  // The outcome's number picks the name, so the names must stand in the order of the
  // ExchangeOutcome enumerators; an outcome added there needs its name at the same place here, or
  // the index runs past the array.
  const char* names[] = {"answered", "silent", "challenged", "connect failed",
                         "cancelled"};
  *out << names[r.outcome] << " " << r.length;
}

namespace {

// 127.0.2.x: a block of loopback addresses no other test uses.
uint32_t loopback(unsigned int last) { return (127u << 24) | (2u << 8) | last; }

// Many tests use one address for both the PC and the device. The walk from kStartPort covers 23456
// to 23556 and so does not meet the device's port.
const uint16_t kDevicePort = 18080;
const uint16_t kStartPort = 23456;
// Room for the request too, which is built in the same buffer.
const int32_t kSmallCapacity = 96;

// No length and no chunks, so the server's close ends the read. The hardware version has a second
// tag before its text, which the scan must pass over.
const char kStatusPage[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<table><tr><td>Product Name:</td><td>ORVA-2102</td></tr>\n"
    "<tr><td>MAC Address:</td><td>00:0E:08:AB:CD:EF</td></tr>\n"
    "<tr><td>Software Version:</td><td>3.1.4</td></tr>\n"
    "<tr><td>Hardware Version:</td><td><b>2.0</b></td></tr>\n"
    "<tr><td>Serial Number:</td><td>FM500A123456</td></tr></table>\n";

// A usable Digest challenge whose body carries a label of the status page: if the body were
// scanned after all, the product name would change. NonceCountFollowsTheChallenges parses the
// field from it to begin with a known nonce.
const char kChallenge[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"n-first\", "
    "qop=\"auth\"\r\n"
    "\r\n"
    "<p>Product Name:</td><td>should not be read</p>";

ExchangeResult answered(size_t length) {
  return {ExchangeAnswered, (int32_t)length};
}

// A test scripts the server's replies with start(), runs exchanges with get() and then looks at
// what the server received, at the page and at the globals digest_state and device_info. These
// globals outlive a test, so SetUp() puts them back to a known state before each one.
class HttpGet : public ::testing::Test {
 protected:
  void SetUp() override {
    // A password or nonce left by an earlier test would put an Authorization line into requests
    // that must not carry one.
    memset(&digest_state, 0, sizeof digest_state);
    set_sentinel_device_info();
    host_transcript_clear();
  }
  void TearDown() override {
    tcp_server_stop(server);
    tcp_release_ports();
  }

  // Five values that no scripted page contains, so a field left alone can be told from one that
  // was scanned, and also from one that was emptied.
  static void set_sentinel_device_info() {
    memset(&device_info, 0, sizeof device_info);
    copy_text(device_info.product_name, sizeof device_info.product_name,
              "old product");
    copy_text(device_info.mac_address, sizeof device_info.mac_address,
              "old mac");
    copy_text(device_info.software_version, sizeof device_info.software_version,
              "old software");
    copy_text(device_info.hardware_version, sizeof device_info.hardware_version,
              "old hardware");
    copy_text(device_info.serial_number, sizeof device_info.serial_number,
              "old serial");
  }

  // The replies are used in order, one for each connection, and request() counts the connections
  // from 0 in the same order.
  void start(unsigned int address, const ScriptedReply* replies, int count) {
    server = tcp_server_start(loopback(address), kDevicePort, replies, count);
    ASSERT_NE(server, nullptr) << "cannot listen on 127.0.2." << address;
  }

  // The exchange as a page read runs it, and the status values as the
  // read's caller takes them from an answer.
  ExchangeResult get(uint32_t local, uint16_t local_port, uint32_t device,
                     const char* path, char* page, int32_t capacity) {
    ExchangeResult result =
        http_get({local, local_port, device, kDevicePort}, path, page,
                 capacity, &digest_state);
    if (result.outcome == ExchangeAnswered)
      read_status_values(page, &device_info);
    return result;
  }

  std::string request(int index) {
    char text[8192];
    tcp_server_request(server, index, text, sizeof text);
    return text;
  }

  // Held by the fixture from start() to TearDown(). A test that stops the server itself must set
  // this to null, or TearDown() would stop it a second time.
  TcpTestServer* server = nullptr;
};

void expect_sentinel_device_info() {
  EXPECT_STREQ(device_info.product_name, "old product");
  EXPECT_STREQ(device_info.mac_address, "old mac");
  EXPECT_STREQ(device_info.software_version, "old software");
  EXPECT_STREQ(device_info.hardware_version, "old hardware");
  EXPECT_STREQ(device_info.serial_number, "old serial");
}

TEST_F(HttpGet, RequestWithoutPasswordAndThePageScanned) {
  // A reply gives the text, its length (0 where the text is a plain C string), whether the
  // connection is held open after it, and the byte at which it is sent in two parts (0 for no
  // split).
  ScriptedReply replies[] = {{kStatusPage, 0, false, 0}};
  start(21, replies, 1);
  // A count other than 0 shows that a request without credentials leaves the digest state alone: 5
  // stays 5 and the uri stays empty.
  digest_state.nonce_count = 5;

  // The PC's address differs from the device's: the Host line names the
  // device.
  ExchangeResult result = get(loopback(121), kStartPort, loopback(21),
                              "/admin/advanced", page_buffer, kPageCapacity);

  EXPECT_EQ(result, answered(strlen(kStatusPage)));
  EXPECT_EQ(request(0),
            "GET /admin/advanced HTTP/1.1\r\nHost: 127.0.2.21\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(tcp_server_peer_port(server, 0), kStartPort);
  EXPECT_EQ(digest_state.nonce_count, 5u);
  EXPECT_STREQ(digest_state.uri, "");
  EXPECT_STREQ(page_buffer, kStatusPage);
  EXPECT_STREQ(device_info.product_name, "ORVA-2102");
  EXPECT_STREQ(device_info.mac_address, "00:0E:08:AB:CD:EF");
  EXPECT_STREQ(device_info.software_version, "3.1.4");
  EXPECT_STREQ(device_info.hardware_version, "2.0");
  EXPECT_STREQ(device_info.serial_number, "FM500A123456");
  EXPECT_NE(transcript_text().find("recv done"), std::string::npos);
}

TEST_F(HttpGet, RequestWithPasswordCarriesTheDigestNeverThePassword) {
  ScriptedReply replies[] = {{kStatusPage, 0, false, 0}};
  start(22, replies, 1);
  copy_text(digest_state.user_name, sizeof digest_state.user_name, "admin");
  copy_text(digest_state.password, sizeof digest_state.password, "s3cret-Pa55");
  copy_text(digest_state.realm, sizeof digest_state.realm, "ORVA");
  copy_text(digest_state.nonce, sizeof digest_state.nonce, "abc123");
  // The digest depends on the count and the client nonce, so the state is set as it stands in the
  // middle of a session: the last nonce is the current one, the count goes from 4 to 5 and 7b is
  // sent as it is. A change to one of these values needs a newly computed response.
  copy_text(digest_state.last_nonce, sizeof digest_state.last_nonce, "abc123");
  copy_text(digest_state.qop, sizeof digest_state.qop, "auth");
  copy_text(digest_state.cnonce, sizeof digest_state.cnonce, "7b");
  digest_state.nonce_count = 4;

  ExchangeResult result = get(loopback(22), kStartPort, loopback(22),
                              "/admin/advanced", page_buffer, kPageCapacity);

  EXPECT_EQ(result, answered(strlen(kStatusPage)));
  EXPECT_EQ(digest_state.nonce_count, 5u);
  EXPECT_STREQ(digest_state.uri, "/admin/advanced");
  // Expected line from tests/host/support/digest_expected.py (hashlib).
  EXPECT_EQ(request(0),
            "GET /admin/advanced HTTP/1.1\r\n"
            "Host: 127.0.2.22\r\n"
            "Authorization: Digest username=\"admin\",realm=\"ORVA\","
            "nonce=\"abc123\",uri=\"/admin/advanced\",algorithm=\"\","
            "response=\"e91b4f54ba2f6dbff501ca691ed6bd34\",qop=auth,"
            "nc=000000005,cnonce=\"7b\"\r\n"
            "Connection: close\r\n"
            "\r\n");
  std::string traced = transcript_text();
  EXPECT_NE(traced.find("Authorization: Digest username="), std::string::npos)
      << "the request is traced";
  // Traced with the digest masked: beside the nonce it would let a reader
  // of the trace try passwords offline. The device got it whole (above).
  EXPECT_NE(traced.find("algorithm=\\\"\\\",response=\\\"...\\\",qop=auth,"),
            std::string::npos)
      << traced;
  EXPECT_EQ(traced.find("e91b4f54ba2f6dbff501ca691ed6bd34"), std::string::npos)
      << traced;
  EXPECT_EQ(traced.find("s3cret-Pa55"), std::string::npos) << traced;
}

TEST_F(HttpGet, NonceCountFollowsTheChallenges) {
  const char kNewNonce[] =
      "HTTP/1.1 401 Unauthorized\r\n"
      "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"n-second\", "
      "qop=\"auth\"\r\n"
      "\r\n";
  // Requests 0 to 2 carry n-first with counts 1, 2 and 3, and the answer to the third brings
  // n-second. Request 3 therefore starts at 1 and request 4 sends 2; its answer challenges with
  // n-second again, which is no new nonce, so request 5 sends 3.
  ScriptedReply replies[] = {
      {kStatusPage, 0, false, 0}, {kStatusPage, 0, false, 0},
      {kNewNonce, 0, false, 0},   {kStatusPage, 0, false, 0},
      {kNewNonce, 0, false, 0},   {kStatusPage, 0, false, 0},
  };
  start(23, replies, 6);
  ASSERT_EQ(
      parse_challenge(strstr(kChallenge, "WWW-Authenticate:"), &digest_state),
      0);
  copy_text(digest_state.user_name, sizeof digest_state.user_name, "admin");
  copy_text(digest_state.password, sizeof digest_state.password, "pw");

  const ExchangeOutcome expected_outcomes[] = {
      ExchangeAnswered, ExchangeAnswered,   ExchangeChallenged,
      ExchangeAnswered, ExchangeChallenged, ExchangeAnswered};
  // Two under the first nonce; the new nonce restarts at 1; the same
  // nonce again keeps counting.
  const char* expected_counts[] = {"nc=000000001", "nc=000000002",
                                   "nc=000000003", "nc=000000001",
                                   "nc=000000002", "nc=000000003"};
  const char* expected_nonces[] = {"n-first",  "n-first",  "n-first",
                                   "n-second", "n-second", "n-second"};
  std::string cnonces[6];
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(get(loopback(23), kStartPort, loopback(23), "/admin/advanced",
                  page_buffer, kPageCapacity)
                  .outcome,
              expected_outcomes[i]);
    std::string text = request(i);
    EXPECT_NE(text.find(expected_counts[i]), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("nonce=\"") + expected_nonces[i] + "\""),
              std::string::npos)
        << text;
    size_t at = text.find("cnonce=\"");
    ASSERT_NE(at, std::string::npos);
    cnonces[i] = text.substr(at, text.find('"', at + 8) - at);
  }
  // Requests 0 and 1, and 3 and 4, have no challenge between them, so the client nonce must be the
  // same in both.
  EXPECT_EQ(cnonces[0], cnonces[1]);
  EXPECT_EQ(cnonces[3], cnonces[4]);
}

TEST_F(HttpGet, DeviceClosingWithoutAByteGivesZero) {
  ScriptedReply replies[] = {{nullptr, 0, false, 0}};
  start(24, replies, 1);
  EXPECT_EQ(get(loopback(24), kStartPort, loopback(24), "/admin/advanced",
                page_buffer, kPageCapacity),
            (ExchangeResult{ExchangeSilent, 0}));
  expect_sentinel_device_info();
  // The request was built in this same buffer; it must not be left there to pass for a page.
  EXPECT_EQ(page_buffer[0], '\0');
}

TEST_F(HttpGet, UsableChallengeIsReportedAndThePageNotScanned) {
  ScriptedReply replies[] = {{kChallenge, 0, false, 0}};
  start(25, replies, 1);
  EXPECT_EQ(get(loopback(25), kStartPort, loopback(25), "/admin/advanced",
                page_buffer, kPageCapacity)
                .outcome,
            ExchangeChallenged);
  expect_sentinel_device_info();
  EXPECT_STREQ(digest_state.realm, "ORVA");
  EXPECT_STREQ(digest_state.nonce, "n-first");
  EXPECT_STREQ(digest_state.qop, "auth");
  // The new nonce has not been used yet: the count is 0 and goes up to 1 with the next request,
  // while the client nonce is already made when the challenge is read.
  EXPECT_EQ(digest_state.nonce_count, 0u);
  EXPECT_STRNE(digest_state.cnonce, "");
}

TEST_F(HttpGet, UnusableChallengesAreOrdinaryPages) {
  // In turn: no challenge, a scheme other than Digest, no nonce, no realm, and a complete
  // challenge under HTTP/1.0. None is taken as a challenge, so the exchange counts as answered and
  // its page is scanned; the serial number differs from page to page to show that the scan read
  // this one.
  const char* responses[] = {
      "HTTP/1.1 401 Unauthorized\r\n\r\n<td>Serial Number:</td><td>S1</td>",
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"R\", "
      "nonce=\"N\"\r\n\r\n<td>Serial Number:</td><td>S2</td>",
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\"\r\n"
      "\r\n<td>Serial Number:</td><td>S3</td>",
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest nonce=\"N\"\r\n"
      "\r\n<td>Serial Number:</td><td>S4</td>",
      "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", "
      "nonce=\"N\"\r\n\r\n<td>Serial Number:</td><td>S5</td>",
  };
  const char* serials[] = {"S1", "S2", "S3", "S4", "S5"};
  ScriptedReply replies[5];
  for (int i = 0; i < 5; ++i) replies[i] = {responses[i], 0, false, 0};
  start(26, replies, 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(responses[i]);
    EXPECT_EQ(get(loopback(26), kStartPort, loopback(26), "/admin/advanced",
                  page_buffer, kPageCapacity),
              answered(strlen(responses[i])));
    EXPECT_STREQ(device_info.serial_number, serials[i]);
    EXPECT_STREQ(device_info.product_name, "old product");
  }
}

TEST_F(HttpGet, ResponseOfExactlyTheCapacityStopsTheRead) {
  // There is no length and no chunk coding, so with the connection held open it is the full buffer
  // that has to end this read.
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  reply.resize(kSmallCapacity, 'x');
  // The server keeps the connection open: the read must end at the
  // capacity, not wait for a close.
  // The last byte comes apart from the rest.
  ScriptedReply replies[] = {
      {reply.c_str(), reply.size(), true, (size_t)kSmallCapacity - 1}};
  start(27, replies, 1);
  std::vector<char> page(kSmallCapacity + 1, '#');
  EXPECT_EQ(get(loopback(27), kStartPort, loopback(27), "/admin/advanced",
                page.data(), kSmallCapacity),
            answered(kSmallCapacity));
  EXPECT_EQ(std::string(page.data(), kSmallCapacity), reply);
  EXPECT_EQ(page[kSmallCapacity], '\0');
  // Bounded wait for the server to see our close.
  for (int i = 0; i < 500 && !tcp_server_client_closed(server, 0); ++i) {
    Sleep(10);
  }
  EXPECT_TRUE(tcp_server_client_closed(server, 0));
}

TEST_F(HttpGet, ResponseLongerThanTheCapacityIsCut) {
  // The labelled value ends at byte 51, inside the 96 that are kept, so the page can still be
  // scanned after the cut. The split at 40 falls inside the closing tag after the label.
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n<td>Product Name:</td><td>P</td>";
  reply.resize(200, 'z');
  ScriptedReply replies[] = {{reply.c_str(), reply.size(), false, 40}};
  start(29, replies, 1);
  std::vector<char> page(kSmallCapacity + 1);
  EXPECT_EQ(get(loopback(29), kStartPort, loopback(29), "/admin/advanced",
                page.data(), kSmallCapacity),
            answered(kSmallCapacity));
  EXPECT_EQ(std::string(page.data()), reply.substr(0, kSmallCapacity));
  EXPECT_STREQ(device_info.product_name, "P");
}

// A body sent in chunks of `size` bytes (RFC 9112 section 7.1).
std::string chunked_body(const std::string& body, size_t size) {
  // Seven bytes in pieces of five give a chunk of 5, a chunk of 2 and the last chunk of size 0.
  // The size must be greater than 0, or the loop would not advance; an empty body gives just the
  // last chunk.
  std::string out;
  for (size_t at = 0; at < body.size(); at += size) {
    std::string piece = body.substr(at, size);
    char line[16];
    snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out += line + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A device that keeps the connection open after its response (HTTP/1.1's
// default) must not hold the read: it ends where the response's framing
// says, and the wizard closes the connection itself.
TEST_F(HttpGet, ReadEndsWhereAFramedResponseEndsOnAConnectionKeptOpen) {
  const std::string body =
      "<tr><td>Product Name:</td><td>Held Open</td></tr>\n"
      "<tr><td>Software Version:</td><td>7.7.7</td></tr>\n";
  const std::string length_head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  const std::string chunked_head =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string with_length = length_head + body;
  const std::string chunked = chunked_head + chunked_body(body, 5);
  struct Case {
    const char* name;
    ScriptedReply reply;  // held open after it is sent
    std::string page;     // what the read leaves in the page buffer
  } cases[] = {
      {"Content-Length",
       {with_length.c_str(), with_length.size(), true, length_head.size() + 9},
       with_length},
      {"chunked",
       {chunked.c_str(), chunked.size(), true, chunked_head.size() + 11},
       chunked_head + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own each: one that waited for the close would be
    // answered only when the server's lifetime ends.
    start(30, &c.reply, 1);
    // Both cases expect the same values, so the sentinels go back in; otherwise the second could
    // pass on what the first had scanned.
    set_sentinel_device_info();
    EXPECT_EQ(get(loopback(30), kStartPort, loopback(30), "/admin/advanced",
                  page_buffer, kPageCapacity),
              answered(c.page.size()));
    EXPECT_EQ(std::string(page_buffer), c.page);
    EXPECT_STREQ(device_info.product_name, "Held Open");
    EXPECT_STREQ(device_info.software_version, "7.7.7");
    for (int wait = 0; wait < 500 && !tcp_server_client_closed(server, 0);
         ++wait)
      Sleep(10);
    EXPECT_TRUE(tcp_server_client_closed(server, 0));
    // The next case listens on the same address and port, so this server has to go first; the null
    // keeps TearDown() from stopping it again.
    tcp_server_stop(server);
    server = nullptr;
  }
}

TEST_F(HttpGet, PortWalkFindsTheHundredAndFirstPort) {
  // Ports 23456 to 23555 are taken on the PC's address, so the walk's 101st try, 23556, succeeds.
  // Fewer held ports would let it end earlier, hence the assertion on the count.
  ASSERT_EQ(tcp_hold_ports(loopback(40), kStartPort, 100), 100);
  ScriptedReply replies[] = {{kStatusPage, 0, false, 0}};
  start(30, replies, 1);
  EXPECT_EQ(get(loopback(40), kStartPort, loopback(30), "/admin/advanced", page_buffer,
                kPageCapacity),
            answered(strlen(kStatusPage)));
  EXPECT_EQ(tcp_server_peer_port(server, 0), kStartPort + 100);
}

TEST_F(HttpGet, PortWalkWrapsAtSixteenBits) {
  // 65530 to 65535 are taken; the walk goes on at 0, which the system
  // turns into a free port of its own choice.
  ASSERT_EQ(tcp_hold_ports(loopback(41), 65530, 6), 6);
  ScriptedReply replies[] = {{kStatusPage, 0, false, 0}};
  start(31, replies, 1);
  EXPECT_EQ(get(loopback(41), 65530, loopback(31), "/admin/advanced", page_buffer,
                kPageCapacity),
            answered(strlen(kStatusPage)));
  uint16_t used = tcp_server_peer_port(server, 0);
  EXPECT_TRUE(used != 0 && used < 65530) << used;
}

TEST_F(HttpGet, LocalAddressAnyStillWalks) {
  ScriptedReply replies[] = {{kStatusPage, 0, false, 0}};
  start(32, replies, 1);
  // Address 0 stands for any local address. With 45000 and 45001 held on it, the walk takes its
  // third try, 45002.
  ASSERT_EQ(tcp_hold_ports(0, 45000, 2), 2);
  EXPECT_EQ(get(0, 45000, loopback(32), "/admin/advanced", page_buffer,
                kPageCapacity),
            answered(strlen(kStatusPage)));
  EXPECT_EQ(tcp_server_peer_port(server, 0), 45002);
}

using HttpGetDeathTest = HttpGet;

TEST_F(HttpGetDeathTest, AllHundredAndOneBindsTakenEndTheRun) {
  // One port more than in PortWalkFindsTheHundredAndFirstPort: 23456 to 23556 are taken, the walk
  // gives up after 101 tries and ends the process with code 1 before it connects, so no server is
  // started. EXPECT_EXIT runs the call in a child process, and the test program lives on.
  ASSERT_EQ(tcp_hold_ports(loopback(42), kStartPort, 101), 101);
  EXPECT_EXIT(get(loopback(42), kStartPort, loopback(33), "/admin/advanced",
                  page_buffer, kPageCapacity),
              ::testing::ExitedWithCode(1),
              "Upgrade Failed: Can't bind HTTP socket");
}

TEST_F(HttpGetDeathTest, RefusedConnectionEndsTheRun) {
  // Nothing listens on 127.0.2.34.
  EXPECT_EXIT(get(loopback(34), kStartPort, loopback(34), "/admin/advanced",
                  page_buffer, kPageCapacity),
              ::testing::ExitedWithCode(1),
              "Upgrade Failed: Can't connect to ORVA");
}

// Descriptors are blocked inside the statement, which runs in the child process, so the test
// program keeps its own.
TEST_F(HttpGetDeathTest, NoSocketEndsTheRun) {
  // The exchange itself, not the fixture's member: with no descriptor left,
  // the undefined-behaviour checker cannot probe an object's type (it
  // needs a pipe) and would report the member call instead.
  EXPECT_EXIT(
      {
        block_new_descriptors();
        http_get({loopback(35), kStartPort, loopback(35), kDevicePort},
                 "/admin/advanced", page_buffer, kPageCapacity, &digest_state);
      },
      ::testing::ExitedWithCode(1), "Upgrade Failed: Can't open HTTP socket");
}

TEST_F(HttpGet, CancelEndsAReadTheDeviceKeepsOpen) {
  const char kPartial[] =
      "HTTP/1.1 200 OK\r\n\r\n<td>Product Name:</td><td>Half</td>";
  // The first reply has no length and stays open, so neither framing nor a close ends the read and
  // the cancel has to. The second is for the exchange after the cancel is cleared.
  ScriptedReply replies[] = {{kPartial, 0, true, 0},
                             {kStatusPage, 0, false, 0}};
  start(36, replies, 2);

  ExchangeResult result = {ExchangeAnswered, -1};
  std::thread worker([&] {
    result = get(loopback(36), kStartPort, loopback(36), "/admin/advanced",
                 page_buffer, kPageCapacity);
  });
  ASSERT_TRUE(tcp_server_wait_replied(server, 0, 10000));
  // The server has sent its part, but the worker may not have read it yet. The pause makes it
  // likely that the cancel meets a waiting read; the length check accepts both 0 and the whole
  // part.
  Sleep(50);
  cancel_current_exchange();
  worker.join();

  EXPECT_EQ(result.outcome, ExchangeCancelled);
  EXPECT_TRUE(result.length == 0 || result.length == (int32_t)strlen(kPartial))
      << result.length;
  expect_sentinel_device_info();  // a cancelled read is not scanned
  for (int i = 0; i < 500 && !tcp_server_client_closed(server, 0); ++i) {
    Sleep(10);
  }
  EXPECT_TRUE(tcp_server_client_closed(server, 0))
      << "the read ended while the device still held the connection";

  // Once the cancel is cleared, the next exchange runs.
  clear_exchange_cancel();
  EXPECT_EQ(get(loopback(36), kStartPort, loopback(36), "/admin/advanced", page_buffer,
                kPageCapacity),
            answered(strlen(kStatusPage)));
  EXPECT_STREQ(device_info.product_name, "ORVA-2102");
}

// A cancel is for the read, not for one exchange: one that lands before
// http_get has begun, or while it connects, keeps the request from ever
// reaching the device (a superseded download command must not be sent).
TEST_F(HttpGet, CancelBeforeTheExchangeBeginsSendsNothing) {
  ScriptedReply replies[] = {{kStatusPage, 0, false, 0}};
  start(37, replies, 1);
  // The cancel stays in force until clear_exchange_cancel(), so it also stops an exchange that
  // starts later. No connection is made at all, and the scripted reply is still there for the
  // exchange that follows.
  cancel_current_exchange();
  EXPECT_EQ(get(loopback(37), kStartPort, loopback(37),
                "/admin/upgrade?tftp://x", page_buffer, kPageCapacity),
            (ExchangeResult{ExchangeCancelled, 0}));
  EXPECT_EQ(tcp_server_connections(server), 0);
  expect_sentinel_device_info();

  clear_exchange_cancel();
  EXPECT_EQ(get(loopback(37), kStartPort, loopback(37), "/admin/advanced", page_buffer,
                kPageCapacity),
            answered(strlen(kStatusPage)));
}

// The connect hook holds the worker inside connect until the test has
// cancelled; both waits are bounded.
std::atomic<bool> g_in_connect{false};
std::atomic<bool> g_cancel_made{false};

// Runs on the worker's thread inside the exchange. It reports that the connect has been reached,
// then waits at most 500 times 10 ms, about 5 s, so a cancel that is not made does not leave the
// worker hanging.
void hold_connect_until_cancelled() {
  g_in_connect.store(true);
  for (int i = 0; i < 500 && !g_cancel_made.load(); ++i) Sleep(10);
}

TEST_F(HttpGet, CancelDuringConnectSendsNoRequest) {
  ScriptedReply replies[] = {{kStatusPage, 0, false, 0}};
  start(38, replies, 1);
  // Cleared before the hook is installed: a flag left set by a repeated run would let the hook
  // return before this run's cancel.
  g_in_connect.store(false);
  g_cancel_made.store(false);
  host_set_connect_hook(hold_connect_until_cancelled);

  ExchangeResult result = {ExchangeAnswered, -1};
  std::thread worker([&] {
    result = get(loopback(38), kStartPort, loopback(38),
                 "/admin/upgrade?tftp://x", page_buffer, kPageCapacity);
  });
  for (int i = 0; i < 500 && !g_in_connect.load(); ++i) Sleep(10);
  ASSERT_TRUE(g_in_connect.load()) << "the exchange never connected";
  cancel_current_exchange();
  // Comes after the cancel. The other way round, the hook could let the connect go on and the
  // request out before the cancel was made.
  g_cancel_made.store(true);
  worker.join();
  host_set_connect_hook(nullptr);

  EXPECT_EQ(result, (ExchangeResult{ExchangeCancelled, 0}));
  expect_sentinel_device_info();
  // The server saw the connection close without a byte of request.
  ASSERT_TRUE(tcp_server_wait_replied(server, 0, 10000));
  EXPECT_EQ(request(0), "");
  // A cancel left standing would stop the exchanges of later tests.
  clear_exchange_cancel();
}

TEST(ClassifyResponse, StatusLines) {
  struct Case {
    const char* response;
    ResponseStatus expected;
  };
  // The version must match HTTP/1.1 in its letter case; then one character is skipped, whatever it
  // is, then blanks, and the code is compared. With nothing left the status is missing. A
  // challenge needs code 401 and a Digest field with both realm and nonce in the header block,
  // also when a Basic field comes first; the same text after the blank line is body and does not
  // count.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", StatusNotHttp11},
      {"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", "
       "nonce=\"N\"\r\n\r\n",
       StatusNotHttp11},
      {"http/1.1 200 OK\r\n\r\n", StatusNotHttp11},
      {"", StatusNotHttp11},
      {"HTTP/1.1 200 OK\r\n\r\n", StatusOk},
      {"HTTP/1.1    200 OK\r\n", StatusOk},
      {"HTTP/1.1 \t 200", StatusOk},
      {"HTTP/1.1X200 OK", StatusOk},  // the character after the version is skipped
      {"HTTP/1.1", StatusMissing},
      {"HTTP/1.1 ", StatusMissing},
      {"HTTP/1.1   \t  ", StatusMissing},
      {"HTTP/1.1 404 Not Found\r\n\r\n", StatusOther},
      {"HTTP/1.1 20", StatusOther},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", StatusOther},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", "
       "nonce=\"N\"\r\n\r\n",
       StatusChallenge},
      // Header names match in any letter case (RFC 7230 section 3.2).
      {"HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Digest realm=\"R\", "
       "nonce=\"N\"\r\n\r\n",
       StatusChallenge},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"B\"\r\n"
       "WWW-Authenticate: Digest realm=\"R\", nonce=\"N\"\r\n\r\n",
       StatusChallenge},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
       "realm=\"B\"\r\n\r\n",
       StatusOther},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 60\r\n\r\n"
       "WWW-Authenticate: Digest realm=\"R\", nonce=\"N\"\r\n",
       StatusOther},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest "
       "nonce=\"N\"\r\n\r\n",
       StatusOther},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest "
       "realm=\"R\"\r\n\r\n",
       StatusOther},
      {"HTTP/1.1 302 Found\r\nWWW-Authenticate: Digest realm=\"R\", "
       "nonce=\"N\"\r\n\r\n",
       StatusOther},
  };
  for (const Case& c : cases) {
    DigestState state;
    memset(&state, 0, sizeof state);
    EXPECT_EQ(classify_response(c.response, &state), c.expected)
        << "\"" << c.response << "\"";
    if (c.expected == StatusChallenge) {
      EXPECT_STREQ(state.nonce, "N");
    }
  }
}

TEST(ScrapeLabelledValue, Markup) {
  struct Case {
    const char* page;
    const char* expected;  // null: not found, field untouched
  };
  // The scan goes from the label to the next closing bracket, passes over tags that follow
  // directly, and takes the text up to the next tag or the end. A line end between tags is text
  // already, which gives the value of one line end in the third case. A label with no bracket
  // after it, or with a tag that is not closed, counts as not found.
  const Case cases[] = {
      {"<td>Software Version:</td><td>1.0.2</td>", "1.0.2"},
      {"<b>Software Version:</b> 1.0.2 <br>", " 1.0.2 "},
      {"Software Version:</td>\n<td></td><td><b>9.9</b>", "\n"},
      {"Software Version:<i></i><td>7.7</td>", "7.7"},
      {"Software Version:></td><td>", ""},
      {"Software Version:</td><td>tail to the end", "tail to the end"},
      {"Software Version: 1.0.2 with no markup", nullptr},
      {"Software Version:></td>", ""},
      {"Software Version:</td", nullptr},
      {"Software Version:</td><br", nullptr},
      {"software version:</td><td>1.0.2</td>", nullptr},
      {"<td>Hardware Version:</td><td>2.0</td>", nullptr},
      {"Software Version:</td><td></td>", ""},
      {"Software Version:>", ""},
  };
  for (const Case& c : cases) {
    char field[128];
    copy_text(field, sizeof field, "before");
    char* result =
        scrape_labelled_value(c.page, "Software Version:", field, 127);
    if (c.expected) {
      EXPECT_EQ(result, field) << c.page;
      EXPECT_STREQ(field, c.expected) << c.page;
    } else {
      EXPECT_EQ(result, nullptr) << c.page;
      EXPECT_STREQ(field, "before") << c.page;
    }
  }
}

TEST(ScrapeLabelledValue, ValueLongerThanTheBoundKeepsItsStart) {
  std::string value(200, 'v');
  for (size_t i = 0; i < value.size(); ++i) value[i] = (char)('a' + i % 26);
  std::string page = "<td>Serial Number:</td><td>" + value + "</td>";
  // The bound of 127 leaves out the terminator: 127 characters fill indexes 0 to 126, the
  // terminator goes to 127, and the '#' at 128 must survive.
  char field[129];
  memset(field, '#', sizeof field);
  ASSERT_EQ(scrape_labelled_value(page.c_str(), "Serial Number:", field, 127),
            field);
  EXPECT_EQ(std::string(field), value.substr(0, 127));
  EXPECT_EQ(field[128], '#');
}

}  // namespace
