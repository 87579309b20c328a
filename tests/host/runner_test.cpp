// The request runner: a worker per attempt behind the connecting dialog,
// a result that looks like the thread-status code, the password dialog's
// Cancel in both modes, and a later read ending one still waiting.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "base/session.h"
#include "resources/resource.h"
#include "support/tcp_test_server.h"
#include "tests/player/scenario.h"
#include "web/digest.h"
#include "web/runner.h"

namespace {

// 127.0.3.x belongs to these tests.
const uint32_t kPc = 0x7F000301;
const uint32_t kDevice = 0x7F000302;

void load(const char* text) {
  char error[200];
  ASSERT_TRUE(scenario_load_text(text, error, sizeof error)) << error;
}

int32_t fetch(uint16_t port, const char* path = "/admin/advanced") {
  return fetch_device_page(nullptr, kPc, 23456, kDevice, port, path, page_buffer,
                           kPageCapacity);
}

TEST(Runner, ResponseOfTheThreadStatusCodesLengthIsNotTakenForARunningWorker) {
  // 259 bytes is STILL_ACTIVE: a runner that polled the exit code alone
  // would wait for ever on this page.
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  reply.resize(259, 'x');
  ScriptedReply replies[] = {{reply.c_str(), reply.size(), false, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8259, replies, 1);
  ASSERT_NE(server, nullptr);
  memset(&digest_state, 0, sizeof digest_state);
  EXPECT_EQ(fetch(8259), 259);
  tcp_server_stop(server);
}

const char kChallenge[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"abc\", qop=\"auth\"\r\n\r\n";

const char kNewPage[] =
    "HTTP/1.1 200 OK\r\n\r\n<td>Software Version:</td><td>2.0.0</td>";

// A run's state as start-up leaves it, for a test of two crossing reads.
void reset_for_crossing_reads() {
  memset(&digest_state, 0, sizeof digest_state);
  memset(&device_info, 0, sizeof device_info);
  settings.mode = Upgrade;
  scenario_unload();
}

struct ModeCase {
  WizardMode mode;
  const char* name;
};

class PasswordCancel : public ::testing::TestWithParam<ModeCase> {};

// In a death test's child: the device challenges, the user cancels.
void cancel_the_password_dialog(uint16_t port) {
  ScriptedReply replies[] = {{kChallenge, 0, false, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, port, replies, 1);
  if (!server) _exit(50);
  memset(&digest_state, 0, sizeof digest_state);
  load("104: see 1003 \"admin\"\n104: click IDCANCEL\n"
       "message \"Upgrade Failed: User Abort\" \"ORVA Firwmare Upgrade Error\"\n");
  fetch(port);
}

TEST_P(PasswordCancel, IsAUserAbortInBothModes) {
  settings.mode = GetParam().mode;
  uint16_t port = settings.mode == Upgrade ? 8401 : 8402;
  EXPECT_EXIT(cancel_the_password_dialog(port), ::testing::ExitedWithCode(2),
              "message \"Upgrade Failed: User Abort\"");
}

INSTANTIATE_TEST_SUITE_P(Modes, PasswordCancel,
                         ::testing::Values(ModeCase{Upgrade, "Upgrade"},
                                           ModeCase{Recover, "Recover"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, LaterReadEndsAnEarlierOneStillWaiting) {
  // The first connection is answered and then held open, as a device might
  // hold the download command's; the second read must end it and then get
  // its own page.
  ScriptedReply replies[] = {{"HTTP/1.1 200 OK\r\n\r\nstarted", 0, true, 0},
                             {kNewPage, 0, false, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8403, replies, 2);
  ASSERT_NE(server, nullptr);
  memset(&digest_state, 0, sizeof digest_state);
  memset(&device_info, 0, sizeof device_info);

  int32_t earlier = -5;
  std::thread main_thread([&] { earlier = fetch(8403, "/admin/upgrade?x"); });
  ASSERT_TRUE(tcp_server_wait_replied(server, 0, 5000));
  int32_t later = fetch(8403);
  main_thread.join();

  EXPECT_EQ(earlier, 0);  // superseded: its outcome is not used
  EXPECT_GT(later, 0);
  EXPECT_STREQ(device_info.software_version, "2.0.0");
  EXPECT_TRUE(tcp_server_client_closed(server, 0));
  tcp_server_stop(server);
}

// Waits (bounded) until a password dialog is on screen.
HWND wait_for_password_dialog() {
  for (int i = 0; i < 500; ++i) {
    if (HWND dialog = host_find_dialog(IDD_PASSWORD)) return dialog;
    Sleep(10);
  }
  return nullptr;
}

// In a death test's child, so that an earlier read left hanging in its
// dialog cannot hang the test: the earlier read (the download command's)
// sits in its password dialog when the later read (the verification's)
// starts. The later read must close that dialog and see the earlier read
// return before it begins. Each failure has its own exit code.
void later_read_while_the_earlier_asks_for_a_password() {
  ScriptedReply replies[] = {{kChallenge, 0, false, 0}, {kNewPage, 0, false, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8404, replies, 2);
  if (!server) _exit(50);
  reset_for_crossing_reads();

  std::atomic<bool> earlier_done{false};
  std::thread earlier([&] {
    fetch(8404, "/admin/upgrade?x");
    earlier_done.store(true);
  });
  if (!wait_for_password_dialog()) _exit(51);
  int32_t later = fetch(8404);
  if (!earlier_done.load()) _exit(52);   // the earlier read still ran
  if (host_find_dialog(IDD_PASSWORD)) _exit(53);  // its dialog stayed up
  if (later <= 0 || strcmp(device_info.software_version, "2.0.0") != 0)
    _exit(54);
  earlier.join();
  char transcript[16384];
  host_transcript_copy(transcript, sizeof transcript);
  if (!strstr(transcript, "Password dialog of a superseded read closed"))
    _exit(55);
  _exit(0);
}

TEST(RunnerDeathTest, LaterReadClosesTheEarlierReadsPasswordDialogFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(later_read_while_the_earlier_asks_for_a_password(),
              ::testing::ExitedWithCode(0), "");
}

// The user presses OK in the earlier read's password dialog just as the
// later read starts. Whichever comes first, the two reads never run at
// once (the thread sanitizer build checks that nothing they share is
// touched by both), and the later read gets its page.
TEST(Runner, OkInTheEarlierPasswordDialogCrossingALaterRead) {
  ScriptedReply replies[] = {{kChallenge, 0, false, 0},
                             {kNewPage, 0, false, 0},
                             {kNewPage, 0, false, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8405, replies, 3);
  ASSERT_NE(server, nullptr);
  reset_for_crossing_reads();

  std::atomic<bool> earlier_done{false};
  std::thread earlier([&] {
    fetch(8405, "/admin/upgrade?x");
    earlier_done.store(true);
  });
  HWND dialog = wait_for_password_dialog();
  ASSERT_NE(dialog, nullptr);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  int32_t later = fetch(8405);
  EXPECT_TRUE(earlier_done.load()) << "the earlier read outlived the later";
  earlier.join();
  EXPECT_GT(later, 0);
  EXPECT_STREQ(device_info.software_version, "2.0.0");
  EXPECT_EQ(host_find_dialog(IDD_PASSWORD), nullptr);
  // The earlier read may have made its next attempt before the take-over,
  // but never after the later read's request: that one comes last. An
  // attempt superseded while it connected leaves a connection that
  // carried nothing.
  int connections = tcp_server_connections(server);
  ASSERT_GE(connections, 2);
  for (int i = 0; i < connections; ++i) {
    char request[2048];
    tcp_server_request(server, i, request, sizeof request);
    bool last = i == connections - 1;
    const char* expected = last ? "GET /admin/advanced " : "GET /admin/upgrade?x ";
    bool superseded_in_connect = !last && i > 0 && request[0] == '\0';
    EXPECT_TRUE(superseded_in_connect ||
                strncmp(request, expected, strlen(expected)) == 0)
        << "request " << i << ": " << request;
  }
  tcp_server_stop(server);
}

}  // namespace
