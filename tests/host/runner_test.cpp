// The request runner: a worker per attempt behind the connecting dialog,
// a result that looks like the thread-status code, the password dialog's
// Cancel in both modes, a later read ending one still waiting, and the
// status read that tries again while the device restarts.
#include "web/runner.h"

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
#include "tests/host/support/pass_gate.h"
#include "tests/host/support/tftp_device.h"
#include "tests/player/scenario.h"
#include "web/digest.h"
#include "web/http.h"
#include "web/runner.h"
#include "web/status_page.h"

// Found by the tests' comparisons (beside the type, for lookup).
inline bool operator==(const PageResult& a, const PageResult& b) {
  return a.outcome == b.outcome && a.length == b.length;
}

inline void PrintTo(const PageResult& r, std::ostream* out) {
  const char* names[] = {"answered", "silent", "connect failed", "superseded"};
  *out << names[r.outcome] << " " << r.length;
}

namespace {

// 127.0.3.x belongs to these tests.
const uint32_t kPc = 0x7F000301;
const uint32_t kDevice = 0x7F000302;

void load(const char* text) {
  char error[200];
  ASSERT_TRUE(scenario_load_text(text, error, sizeof error)) << error;
}

PageRead read_of(uint16_t port, const char* path) {
  return {nullptr,     {kPc, 23456, kDevice, port}, path, page_buffer,
          kPageCapacity, &digest_state};
}

// A read as its callers make it: the status values of an answer go into
// device_info.
PageResult fetch(uint16_t port, const char* path = "/admin/advanced") {
  PageResult result = fetch_device_page(read_of(port, path));
  if (result.outcome == PageAnswered)
    read_status_values(page_buffer, &device_info);
  return result;
}

PageResult page_of(size_t length) { return {PageAnswered, (int32_t)length}; }
const PageResult kSilent = {PageSilent, 0};
const PageResult kNoConnection = {PageConnectFailed, 0};

TEST(Runner, ResponseOfTheThreadStatusCodesLengthIsNotTakenForARunningWorker) {
  // 259 bytes is STILL_ACTIVE: a runner that polled the exit code alone
  // would wait for ever on this page.
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  reply.resize(259, 'x');
  ScriptedReply replies[] = {{reply.c_str(), reply.size(), false, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8259, replies, 1);
  ASSERT_NE(server, nullptr);
  memset(&digest_state, 0, sizeof digest_state);
  EXPECT_EQ(fetch(8259), page_of(259));
  tcp_server_stop(server);
}

const char kChallenge[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"abc\", "
    "qop=\"auth\"\r\n\r\n";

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
  load(
      "104: see 1003 \"admin\"\n104: click IDCANCEL\n"
      "message \"Upgrade Failed: User Abort\" \"ORVA Firwmare Upgrade "
      "Error\"\n");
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
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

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

  PageResult earlier = {PageAnswered, -1};
  std::thread main_thread([&] { earlier = fetch(8403, "/admin/upgrade?x"); });
  ASSERT_TRUE(tcp_server_wait_replied(server, 0, 5000));
  PageResult later = fetch(8403);
  main_thread.join();

  EXPECT_EQ(earlier.outcome, PageSuperseded);  // its outcome is not used
  EXPECT_EQ(later, page_of(strlen(kNewPage)));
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
  ScriptedReply replies[] = {{kChallenge, 0, false, 0},
                             {kNewPage, 0, false, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8404, replies, 2);
  if (!server) _exit(50);
  reset_for_crossing_reads();

  std::atomic<bool> earlier_done{false};
  std::thread earlier([&] {
    fetch(8404, "/admin/upgrade?x");
    earlier_done.store(true);
  });
  if (!wait_for_password_dialog()) _exit(51);
  PageResult later = fetch(8404);
  if (!earlier_done.load()) _exit(52);   // the earlier read still ran
  if (host_find_dialog(IDD_PASSWORD)) _exit(53);  // its dialog stayed up
  if (later.outcome != PageAnswered ||
      strcmp(device_info.software_version, "2.0.0") != 0)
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
  PageResult later = fetch(8405);
  EXPECT_TRUE(earlier_done.load()) << "the earlier read outlived the later";
  earlier.join();
  EXPECT_EQ(later.outcome, PageAnswered);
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
    const char* expected =
        last ? "GET /admin/advanced " : "GET /admin/upgrade?x ";
    bool superseded_in_connect = !last && i > 0 && request[0] == '\0';
    EXPECT_TRUE(superseded_in_connect ||
                strncmp(request, expected, strlen(expected)) == 0)
        << "request " << i << ": " << request;
  }
  tcp_server_stop(server);
}

// ---- the status read after a flash, tried again while the device restarts

int count_of(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++count;
  return count;
}

PageResult fetch_retrying(uint16_t port, uint32_t limit_ms,
                          uint32_t spacing_ms) {
  PageRetry retry = {timeGetTime(), limit_ms, spacing_ms};
  PageResult result =
      fetch_device_page_retrying(read_of(port, "/admin/advanced"), retry);
  if (result.outcome == PageAnswered)
    read_status_values(page_buffer, &device_info);
  return result;
}

const char kFreshNonceChallenge[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Digest realm=\"ORVA\", nonce=\"fresh\", "
    "qop=\"auth\"\r\n\r\n";

// Credentials given earlier in the run, under a nonce the device has
// forgotten with its restart.
void reset_with_credentials() {
  reset_for_crossing_reads();
  snprintf(digest_state.user_name, sizeof digest_state.user_name, "admin");
  snprintf(digest_state.password, sizeof digest_state.password, "secret");
  snprintf(digest_state.nonce, sizeof digest_state.nonce, "before");
  snprintf(digest_state.last_nonce, sizeof digest_state.last_nonce, "before");
  digest_state.nonce_count = 2;
}

TEST(RunnerRetry, EmptyAnswersAreTriedAgainBehindOneDialogUntilThePage) {
  struct Case {
    const char* what;
    ScriptedReply replies[4];
    int count;
    const char* summary;  // how the log sums the retries up, or null
    int dialogs;          // dialog 105 opened
  } cases[] = {
      {"a page at once: today's single exchange",
       {{kNewPage, 0, false, 0}}, 1, nullptr, 1},
      {"two empty answers, then the page",
       {{"", 0, false, 0}, {"", 0, false, 0}, {kNewPage, 0, false, 0}},
       3,
       "Status read: answered after 2 retries (0 refused, 0 timed out, 0 "
       "other failures, 2 empty answers in ",
       1},
      {"an empty answer, then the restarted device's new nonce, answered "
       "at once with the credentials already given",
       {{"", 0, false, 0},
        {kFreshNonceChallenge, 0, false, 0},
        {kNewPage, 0, false, 0}},
       3,
       "Status read: answered after 1 retry (0 refused, 0 timed out, 0 other "
       "failures, 1 empty answers in ",
       2},
  };
  uint16_t port = 8410;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_with_credentials();
    host_transcript_clear();
    TcpTestServer* server = tcp_server_start(kDevice, port, c.replies, c.count);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(fetch_retrying(port++, 20000, 20), page_of(strlen(kNewPage)));
    EXPECT_EQ(tcp_server_connections(server), c.count);
    EXPECT_STREQ(device_info.software_version, "2.0.0");
    std::string transcript = host_transcript_text();
    // The first retry has a line; the others only the summary.
    EXPECT_EQ(count_of(transcript, "Status read retry 1: empty answer"),
              c.summary ? 1 : 0);
    EXPECT_EQ(count_of(transcript, "Status read retry 2"), 0);
    if (c.summary) {
      EXPECT_EQ(count_of(transcript, c.summary), 1) << transcript;
    } else {
      EXPECT_EQ(count_of(transcript, "Status read"), 0);
    }
    EXPECT_EQ(count_of(transcript, "open 105 "), c.dialogs);
    EXPECT_EQ(count_of(transcript, "destroy 105"), c.dialogs);
    EXPECT_EQ(count_of(transcript, "open 104 "), 0);
    tcp_server_stop(server);
  }
}

// Waits (bounded) until the transcript holds the text.
bool wait_for_transcript(const char* text) {
  for (int i = 0; i < 1000; ++i) {
    if (host_transcript_text().find(text) != std::string::npos) return true;
    Sleep(10);
  }
  return false;
}

TEST(RunnerRetry, RefusedConnectionsAreTriedAgainUntilTheDeviceListens) {
  reset_for_crossing_reads();
  host_transcript_clear();
  const uint16_t port = 8414;
  ScriptedReply replies[] = {{kNewPage, 0, false, 0}};
  TcpTestServer* server = nullptr;
  std::thread device([&] {
    // The device's web server starts only after the first refusal.
    if (wait_for_transcript("Status read retry 1: no connection"))
      server = tcp_server_start(kDevice, port, replies, 1);
  });
  PageResult result = fetch_retrying(port, 20000, 20);
  device.join();
  ASSERT_NE(server, nullptr) << "the read never got to its first retry";
  EXPECT_EQ(result, page_of(strlen(kNewPage)));
  EXPECT_EQ(tcp_server_connections(server), 1);
  std::string transcript = host_transcript_text();
  EXPECT_EQ(count_of(transcript, "open 105 "), 1) << "one dialog throughout";
  EXPECT_EQ(count_of(transcript, "message "), 0);
  tcp_server_stop(server);
}

TEST(RunnerRetry, TimeOverEndsWithTheLastOutcome) {
  // More empty answers than a 1 s limit at a 20 ms spacing can use.
  static ScriptedReply empties[64];
  for (ScriptedReply& r : empties) r = {"", 0, false, 0};
  struct Case {
    const char* what;
    bool listening;
    PageResult result;
    const char* outcome;
  } cases[] = {
      {"the device refuses to the end", false, kNoConnection,
       "last outcome: no connection"},
      {"the device answers nothing to the end", true, kSilent,
       "last outcome: empty answer"},
  };
  uint16_t port = 8415;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_for_crossing_reads();
    host_transcript_clear();
    TcpTestServer* server =
        c.listening ? tcp_server_start(kDevice, port, empties, 64) : nullptr;
    if (c.listening) {
      ASSERT_NE(server, nullptr);
    }
    EXPECT_EQ(fetch_retrying(port++, 1000, 20), c.result);
    std::string transcript = host_transcript_text();
    EXPECT_NE(transcript.find(c.outcome), std::string::npos) << transcript;
    EXPECT_GE(count_of(transcript, "Status read retry "), 1);
    EXPECT_EQ(count_of(transcript, "open 105 "), 1);
    // The caller names the failure: nothing is shown here, and the run
    // goes on.
    EXPECT_EQ(count_of(transcript, "message "), 0);
    if (server) tcp_server_stop(server);
  }
}

TEST(RunnerRetry, AnAttemptTheDeviceAcceptedIsWaitedForPastTheLimit) {
  // The device accepted the connection and holds it without a word: that
  // attempt runs to its end as in every read, the limit only stops new
  // ones.
  reset_for_crossing_reads();
  host_transcript_clear();
  ScriptedReply replies[] = {{"", 0, true, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8417, replies, 1);
  ASSERT_NE(server, nullptr);
  std::atomic<bool> done{false};
  // Long enough that even a loaded machine has connected by then.
  const uint32_t limit_ms = 1000;
  uint32_t began = timeGetTime();
  PageResult result = {PageAnswered, -1};
  std::thread reader([&] {
    result = fetch_retrying(8417, limit_ms, 20);
    done.store(true);
  });
  for (int i = 0; i < 500 && tcp_server_connections(server) < 1; ++i) Sleep(10);
  // Until well past the limit (bounded).
  for (int i = 0; i < 500 && timeGetTime() - began < limit_ms + 500; ++i)
    Sleep(10);
  EXPECT_FALSE(done.load()) << "the held attempt was given up at the limit";
  tcp_server_stop(server);  // the device closes without a byte
  reader.join();
  std::string transcript = host_transcript_text();
  EXPECT_EQ(result, kSilent) << transcript;
  // Every attempt traces its exchange: none came after the limit.
  EXPECT_EQ(count_of(transcript, "HTTP 7f000301:"), 1);
}

// The connect hook stands in a connect to a device that does not answer
// at all (about twenty seconds on Windows), from the connect numbered
// g_slow_from on; bounded.
std::atomic<bool> g_release_connect{false};
std::atomic<int> g_connects{0};
int g_slow_from = 0;

void slow_connect() {
  if (g_connects.fetch_add(1) < g_slow_from) return;
  for (int i = 0; i < 1000 && !g_release_connect.load(); ++i) Sleep(10);
}

// In a death test's child, as the abandoned worker outlives the read: the
// first `quick` connects reach a device that answers nothing, the next
// one hangs past the limit. Each failure has its own exit code.
void connect_in_progress_at_the_limit(int quick, PageResult expected) {
  reset_for_crossing_reads();
  host_transcript_clear();
  ScriptedReply replies[] = {{"", 0, false, 0}, {"", 0, false, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8418, replies, 2);
  if (!server) _exit(59);
  g_slow_from = quick;
  host_set_connect_hook(slow_connect);
  PageResult result = fetch_retrying(8418, 200, 20);
  bool released_early = g_release_connect.load();
  g_release_connect.store(true);
  if (released_early) _exit(60);
  if (!(result == expected)) _exit(61);
  std::string transcript = host_transcript_text();
  if (transcript.find("still connecting at the time limit; abandoned") ==
      std::string::npos)
    _exit(62);
  if (host_find_dialog(IDD_CONNECTING)) _exit(63);
  if (g_connects.load() != quick + 1) _exit(64);  // nothing after the limit
  _exit(0);
}

TEST(RunnerRetryDeathTest, AnAttemptStillConnectingAtTheLimitIsAbandoned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    int quick;
    PageResult result;
  } cases[] = {
      {"the first attempt: no connection was made", 0, kNoConnection},
      {"after an empty answer, which stands", 1, kSilent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(connect_in_progress_at_the_limit(c.quick, c.result),
                ::testing::ExitedWithCode(0), "");
  }
}

// Held before each of the reading thread's message waits (one a pass)
// while the test moves the clock; other threads wait as they like.
PassGate g_pass_gate(false);
std::atomic<std::thread::id> g_reading_thread;
void gate_the_reading_thread() {
  if (std::this_thread::get_id() == g_reading_thread.load())
    g_pass_gate.arrive();
}

// In a death test's child, for the hook and the still clock: the device
// holds the connection without a word, and the connecting dialog's bar
// moves a tenth once a frame of 500 ms, at the first pass after it: passes
// within a frame leave it, a pass five frames late moves it once, the next
// frame counts from that move, and past full it starts again from empty.
void connecting_bar_moves_once_a_frame() {
  reset_for_crossing_reads();
  ScriptedReply replies[] = {{"", 0, true, 0}};
  TcpTestServer* server = tcp_server_start(kDevice, 8419, replies, 1);
  require(server != nullptr, "the device's server");
  const uint32_t kStart = 7000000;
  host_clock_set(kStart, 0.0);
  host_set_wait_hook(gate_the_reading_thread);
  std::thread reader([] {
    g_reading_thread = std::this_thread::get_id();
    fetch(8419);
  });
  require(g_pass_gate.let_through(0), "the read held at its first pass");
  HWND dialog = host_find_dialog(IDD_CONNECTING);
  require(dialog != nullptr, "dialog 105");
  require(bar_position(dialog) == 0, "the bar starts empty");
  // The clock of each pass, from the read's start, and the bar after it.
  const int passes[][2] = {
      {0, 0},      {499, 0},    // not yet a frame
      {500, 10},                // its frame: a tenth
      {500, 10},   {999, 10},   // passes within the frame
      {1000, 20},  {3500, 30},  // five frames late: still one step
      {3999, 30},               // the next frame counts from that move
      {4000, 40},  {4500, 50},  {5000, 60},  {5500, 70},
      {6000, 80},  {6500, 90},  {7000, 100},  // full
      {7500, 0},                              // and again from empty
      {8000, 10},
  };
  for (const auto& pass : passes) {
    host_clock_set(kStart + (uint32_t)pass[0], 0.0);
    require_bar_after_one_pass(&g_pass_gate, dialog, pass[0], pass[1]);
  }
  g_pass_gate.open();
  tcp_server_stop(server);  // the device closes without a byte
  reader.join();
  _exit(0);
}

TEST(RunnerDeathTest, ConnectingBarMovesATenthOnceAFrame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(connecting_bar_moves_once_a_frame(), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
