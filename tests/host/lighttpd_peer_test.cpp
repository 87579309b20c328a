// The HTTP exchange and Digest answer against a real web server: lighttpd
// 1.4 guarding the status page with Digest on loopback, with its shipped
// keep-alive settings (persistent connections on; only its idle time-out
// set long, so that an exchange that waited for it would show). The page
// must come back after one challenge, a wrong password must bring the
// challenge back, no exchange may wait for lighttpd to close, and a page
// that lighttpd streams in chunks (from a CGI script) must read as the
// same values.
#include "tests/host/support/lighttpd_peer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>

#include "base/session.h"
#include "base/text.h"
#include "web/digest.h"
#include "web/http.h"
#include "web/status_page.h"

namespace {

const uint32_t kPeerAddress = (127u << 24) | (2u << 8) | 61;  // 127.0.2.61
const uint16_t kStartPort = 23456;
const char kUser[] = "admin";
const char kRealm[] = "ORVA Peer Realm";
const char kPassword[] = "peer-Pa55 word";
// As tests/peers/lighttpd_digest_test.py sets it.
const double kIdleTimeOutSeconds = 30;

class LighttpdPeer : public ::testing::Test {
 protected:
  void start(const char* page) {
    char binary[512];
    if (!lighttpd_find(binary, sizeof binary)) {
      GTEST_SKIP() << "lighttpd is not installed (Debian package lighttpd)";
    }
    ASSERT_TRUE(make_temp_directory(directory, sizeof directory));
    // A port found free may be taken before lighttpd binds it: try again.
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
      port = free_tcp_port(kPeerAddress);
      ASSERT_NE(port, 0);
      pid = lighttpd_start(binary, ORVA_SOURCE_DIR, directory, kPeerAddress,
                           port, kUser, kRealm, kPassword, page);
    }
    ASSERT_GT(pid, 0) << "lighttpd did not start; see " << directory
                      << "/error.log";
    memset(&digest_state, 0, sizeof digest_state);
    memset(&device_info, 0, sizeof device_info);
  }
  void TearDown() override {
    lighttpd_stop(pid);
    if (directory[0] != '\0') remove_directory(directory);
  }

  // One exchange; its time goes to the test's output, and it must come
  // back well before lighttpd's idle time-out would have closed the
  // connection.
  // The exchange and, for an answer, the status values as a read's caller
  // takes them.
  ExchangeOutcome read_status_page() {
    auto began = std::chrono::steady_clock::now();
    ExchangeResult result =
        http_get({kPeerAddress, kStartPort, kPeerAddress, port},
                 "/admin/advanced", page_buffer, kPageCapacity, &digest_state);
    if (result.outcome == ExchangeAnswered)
      read_status_values(page_buffer, &device_info);
    double seconds = std::chrono::duration<double>(
                         std::chrono::steady_clock::now() - began)
                         .count();
    printf("exchange %d: %.3f s (lighttpd's idle time-out: %.0f s)\n",
           ++exchanges, seconds, kIdleTimeOutSeconds);
    EXPECT_LT(seconds, kIdleTimeOutSeconds)
        << "the exchange waited for lighttpd to close the connection";
    return result.outcome;
  }

  void log_in() {
    ASSERT_EQ(read_status_page(), ExchangeChallenged) << page_buffer;
    copy_text(digest_state.user_name, sizeof digest_state.user_name, kUser);
    copy_text(digest_state.password, sizeof digest_state.password, kPassword);
  }

  void expect_the_peer_values() {
    EXPECT_STREQ(device_info.product_name, "ORVA-PEER-1");
    EXPECT_STREQ(device_info.mac_address, "000E08123456");
    EXPECT_STREQ(device_info.software_version, "4.2.0");
    EXPECT_STREQ(device_info.hardware_version, "1.1");
    EXPECT_STREQ(device_info.serial_number, "PEER0001");
  }

  char directory[256] = "";
  uint16_t port = 0;
  int pid = -1;
  int exchanges = 0;
};

TEST_F(LighttpdPeer, PageAfterOneChallengeAndAWrongPasswordChallengedAgain) {
  start("static");
  // No credentials yet: the server challenges.
  ASSERT_EQ(read_status_page(), ExchangeChallenged) << page_buffer;
  EXPECT_STREQ(digest_state.realm, kRealm);
  EXPECT_STRNE(digest_state.nonce, "");
  EXPECT_STREQ(digest_state.qop, "auth");
  EXPECT_STREQ(digest_state.algorithm, "");  // lighttpd leaves it unquoted
  EXPECT_STREQ(device_info.software_version, "");

  copy_text(digest_state.user_name, sizeof digest_state.user_name, kUser);
  copy_text(digest_state.password, sizeof digest_state.password, kPassword);
  ASSERT_EQ(read_status_page(), ExchangeAnswered);
  EXPECT_EQ(strncmp(page_buffer, "HTTP/1.1 200", 12), 0) << page_buffer;
  EXPECT_EQ(digest_state.nonce_count, 1u);
  expect_the_peer_values();

  // The same nonce with the next count is accepted too.
  ASSERT_EQ(read_status_page(), ExchangeAnswered) << page_buffer;
  EXPECT_EQ(digest_state.nonce_count, 2u);

  copy_text(digest_state.password, sizeof digest_state.password, "wrong");
  EXPECT_EQ(read_status_page(), ExchangeChallenged) << page_buffer;
  EXPECT_STREQ(digest_state.realm, kRealm);
}

// lighttpd streams the CGI's output as it comes, one chunk per write: the
// page reads as the decoded text, the challenge before it too.
TEST_F(LighttpdPeer, PageStreamedInChunksReadsAsTheSameValues) {
  start("cgi");
  log_in();
  ASSERT_EQ(read_status_page(), ExchangeAnswered) << page_buffer;
  EXPECT_EQ(strncmp(page_buffer, "HTTP/1.1 200", 12), 0) << page_buffer;
  // The peer did chunk it: its framing field stands in the header block.
  const char* body = strstr(page_buffer, "\r\n\r\n");
  ASSERT_NE(body, nullptr);
  std::string head(page_buffer, (size_t)(body - page_buffer));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos)
      << head;
  EXPECT_EQ(std::string(body + 4).find("\r\n"), std::string::npos)
      << "no chunk-size line is left in the page";
  expect_the_peer_values();
}

}  // namespace
