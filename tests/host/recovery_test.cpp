// Tests of Recover mode: the request layout, the reply's copy into what the
// confirmation dialog shows, the discovery bar's tick, and the exchange and
// discovery run against a stand-in device on 234.4.8.10 inside a private
// network namespace of the test's own (a forked child per case).
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/session.h"
#include "recovery/recovery.h"
#include "resources/resource.h"
#include "tests/host/support/recovery_peer.h"
#include "tests/host/support/test_support.h"
#include "web/runner.h"

namespace {

const uint32_t kPc = 0x7F00000A;         // 127.0.0.10, on the namespace's lo
const uint32_t kElsewhere = 0x0A090909;  // 10.9.9.9, on no interface there
// A loopback address that the send-failure namespace takes off its local
// table, so that a send to it is refused without leaving loopback.
const uint32_t kUnroutedLoopback = 0x7F000063;  // 127.0.0.99
const int kChildLimitMs = 40000;

// ---- helpers ------------------------------------------------------------------

// 160 zero bytes with the given bytes written at their offsets.
struct Patch {
  int offset;
  std::vector<unsigned char> bytes;
};
std::string patched_hex(size_t size, const std::vector<Patch>& patches) {
  std::vector<unsigned char> bytes(size, 0);
  for (const Patch& p : patches) {
    for (size_t i = 0; i < p.bytes.size(); i++) bytes[(size_t)p.offset + i] = p.bytes[i];
  }
  return hex_of(bytes.data(), bytes.size());
}
std::vector<unsigned char> text_bytes(const char* text) {
  return std::vector<unsigned char>(text, text + strlen(text));
}

// The transcript's message boxes, one per line, in order.
std::string message_lines() {
  std::string all = transcript_text();
  std::string out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    if (all.compare(start, 8, "message ") == 0) {
      out += all.substr(start + 8, end - start - 8) + ";";
    }
    start = end + 1;
  }
  return out;
}

std::string repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; i++) out += text;
  return out;
}

const char kGaveUpBox[] =
    "\"Recovery Failed: Cannot find the specified device!\" "
    "\"ORVA Firwmare Upgrade Error\";";

// A namespace run of `body`, skipped without root.
#define RUN_IN_NAMESPACE(body, context, route, run)                           \
  do {                                                                         \
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root"; \
    ASSERT_TRUE(run_in_network_namespace(body, context, route, kChildLimitMs, \
                                         &run))                                \
        << "could not make a network namespace (ip from iproute2?)";          \
  } while (0)

void child_start(void) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  host_transcript_clear();
}

std::string number(long long value) { return std::to_string(value); }

// A request whose tag bytes hold garbage, as no caller should send it.
RecoveryRequest request_with_garbage_tag(void) {
  RecoveryRequest request;
  build_recovery_request(&request, kRecoveryDiscover, "SN-0042", 0, nullptr);
  request.bytes[4] = 0xDE;
  request.bytes[5] = 0xAD;
  request.bytes[6] = 0xBE;
  request.bytes[7] = 0xEF;
  return request;
}

// ---- request layout ---------------------------------------------------------------

TEST(RecoveryRequest, LaysOutEachKindOnZeroBytes) {
  char full_serial[20];
  memcpy(full_serial, "ABCDEFGHIJKLMNOPQRST", 20);  // no terminating zero
  std::string long_name(140, 'n');
  long_name[0] = '/';
  struct Case {
    const char* name;
    int kind;
    const char* serial;
    uint16_t port;
    const char* file_name;
    std::vector<Patch> expected;
  } cases[] = {
      {"discovery", kRecoveryDiscover, "SN-0042", 0, nullptr,
       {{8, text_bytes("SN-0042")}}},
      {"empty serial", kRecoveryDiscover, "", 0, nullptr, {}},
      {"download", kRecoveryDownload, "SN-0042", 1105, "/orva1f2e.bin",
       {{0, {2}},
        {8, text_bytes("SN-0042")},
        {28, {0x04, 0x51}},
        {32, text_bytes("/orva1f2e.bin")}}},
      {"fields full to their last byte", kRecoveryDownload, full_serial,
       0xABCD, long_name.c_str(),
       {{0, {2}},
        {8, text_bytes("ABCDEFGHIJKLMNOPQRST")},
        {28, {0xAB, 0xCD}},
        {32, std::vector<unsigned char>(long_name.begin(),
                                        long_name.begin() + 128)}}},
  };
  for (const Case& c : cases) {
    RecoveryRequest request;
    memset(&request, 0xEE, sizeof request);
    build_recovery_request(&request, c.kind, c.serial, c.port, c.file_name);
    EXPECT_EQ(patched_hex(160, c.expected), hex_of(request.bytes, 160)) << c.name;
  }
}

// ---- the reply's copy -----------------------------------------------------------

void put(unsigned char* at, const char* bytes, size_t length) {
  memcpy(at, bytes, length);
}

// The process-wide records these tests write, put back afterwards.
class RecoveryReplyCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    saved_info_ = device_info;
    saved_reply_ = recovery_reply;
  }
  void TearDown() override {
    settings = saved_settings_;
    device_info = saved_info_;
    recovery_reply = saved_reply_;
  }
  SessionSettings saved_settings_;
  DeviceInfo saved_info_;
  RecoveryReply saved_reply_;
};

TEST_F(RecoveryReplyCopy, FillsDeviceInfoAndTheDeviceAddress) {
  memset(&recovery_reply, 0, sizeof recovery_reply);
  memset(recovery_reply.bytes, 0x77, 8);         // not read
  recovery_reply.bytes[98] = 0x55;               // not read
  recovery_reply.bytes[99] = 0x66;
  put(recovery_reply.bytes + 8, "DEV-SERIAL-0001", 15);
  put(recovery_reply.bytes + 28, "ABCDEFGHIJKLMNOPQRST", 20);  // no zero byte
  const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0xFF, 0x80, 0x09};
  memcpy(recovery_reply.bytes + 48, mac, 6);
  put(recovery_reply.bytes + 54, "1.2\0garbage", 11);  // ends at its zero
  // hardware version left empty
  const unsigned char address[4] = {10, 1, 2, 3};
  memcpy(recovery_reply.bytes + 94, address, 4);

  // Earlier, longer values must not show through.
  memset(&device_info, 'x', sizeof device_info);
  for (char* field : {device_info.product_name, device_info.mac_address,
                      device_info.software_version, device_info.hardware_version,
                      device_info.serial_number}) {
    field[127] = '\0';
  }
  memset(settings.serial_number, 0, sizeof settings.serial_number);
  memcpy(settings.serial_number, "TYPED123", 8);
  settings.device_address = 0;

  apply_recovery_reply();

  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRST", device_info.product_name);
  EXPECT_STREQ("001A2BFF8009", device_info.mac_address);
  EXPECT_STREQ("1.2", device_info.software_version);
  EXPECT_STREQ("", device_info.hardware_version);
  EXPECT_STREQ("DEV-SERIAL-0001", device_info.serial_number);
  EXPECT_STREQ("TYPED123", settings.serial_number);
  EXPECT_EQ(0x0A010203u, settings.device_address);
}

TEST_F(RecoveryReplyCopy, TwentyByteFieldsNextToEachOtherStayApart) {
  // Every text field full, so each one's end is only its length.
  for (int i = 0; i < 100; i++) recovery_reply.bytes[i] = (unsigned char)('A' + i % 26);
  apply_recovery_reply();
  EXPECT_EQ(20u, strlen(device_info.serial_number));
  EXPECT_EQ(20u, strlen(device_info.product_name));
  EXPECT_EQ(20u, strlen(device_info.software_version));
  EXPECT_EQ(20u, strlen(device_info.hardware_version));
  EXPECT_STREQ("IJKLMNOPQRSTUVWXYZAB", device_info.serial_number);
  EXPECT_STREQ("CDEFGHIJKLMNOPQRSTUV", device_info.product_name);
  EXPECT_STREQ("CDEFGHIJKLMNOPQRSTUV", device_info.software_version);
  EXPECT_STREQ("WXYZABCDEFGHIJKLMNOP", device_info.hardware_version);
  EXPECT_STREQ("5758595A4142", device_info.mac_address);  // "WXYZAB"
  EXPECT_EQ(0x51525354u, settings.device_address);        // "QRST"
}

TEST(MacToHex, WritesUpperCaseDigitsAndStopsAtTheEnd) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char* expected;
  } cases[] = {
      {{0x00, 0x1A, 0x2B, 0xFF, 0x80, 0x09}, "001A2BFF8009"},
      {{0xA5}, "A5"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    char text[16];
    memset(text, '#', sizeof text);
    mac_to_hex(c.bytes.data(), text, (int)c.bytes.size());
    EXPECT_STREQ(c.expected, text);
    // Nothing past the terminating zero.
    size_t used = 2 * c.bytes.size() + 1;
    for (size_t i = used; i < sizeof text; i++) EXPECT_EQ('#', text[i]) << i;
  }
}

// ---- the discovery bar -------------------------------------------------------------

INT_PTR CALLBACK quiet_dialog_proc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

TEST(DiscoveryTick, CountsOneToHundredThenZero) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_CONNECTING),
                                   nullptr, quiet_dialog_proc, 0);
  ASSERT_NE(nullptr, dialog);
  // The counter is process-wide and never reset: follow it from wherever
  // it stands.
  int low, high, previous;
  discovery_tick(dialog, WM_TIMER, 1000, 0);
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &previous);
  int wraps = 0;
  bool seen[101] = {};
  seen[previous >= 0 && previous <= 100 ? previous : 0] = true;
  for (int i = 0; i < 202; i++) {
    discovery_tick(dialog, WM_TIMER, 1000, 0);
    int pos;
    host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
    ASSERT_EQ(previous == 100 ? 0 : previous + 1, pos) << "after " << previous;
    if (pos == 0) wraps++;
    seen[pos] = true;
    previous = pos;
  }
  EXPECT_EQ(2, wraps);
  for (int v = 0; v <= 100; v++) EXPECT_TRUE(seen[v]) << v;
  DestroyWindow(dialog);
}

// ---- the exchange against a device ------------------------------------------------

// Reports what the peer saw and what the user saw, for the parent to check.
void report_peer(RecoveryPeer* peer) {
  int count = recovery_peer_requests(peer);
  namespace_report("requests", number(count));
  for (int i = 0; i < count; i++) {
    uint16_t port;
    uint32_t sender = recovery_peer_sender(peer, i, &port);
    namespace_report(("request" + number(i + 1)).c_str(),
                     recovery_peer_request_hex(peer, i));
    namespace_report(("sender" + number(i + 1)).c_str(),
                     number(sender) + ":" + number(port));
  }
}

// What every exchange child does first: Winsock and an empty transcript,
// the stand-in device on its plan, and a discovery request for SN-0042.
// Null when the device could not be set up.
RecoveryPeer* start_exchange_child(const PeerDatagram* plan, int count,
                                   RecoveryRequest* request) {
  child_start();
  RecoveryPeer* peer = recovery_peer_start(plan, count);
  build_recovery_request(request, kRecoveryDiscover, "SN-0042", 0, nullptr);
  return peer;
}

// What every exchange child reports last: what the device saw and which
// boxes the user saw. Stops the device.
void report_and_stop(RecoveryPeer* peer) {
  report_peer(peer);
  namespace_report("messages", message_lines());
  recovery_peer_stop(peer);
}

struct AnswerCase {
  bool to_group;
};

int first_answer_body(void* context) {
  const AnswerCase* c = (const AnswerCase*)context;
  child_start();
  PeerDatagram plan[] = {{1, 0, 100, 0x5A, nullptr, c->to_group}};
  RecoveryPeer* peer = recovery_peer_start(plan, 1);
  if (!peer) return 3;
  RecoveryRequest request = request_with_garbage_tag();
  RecoveryRequest before = request;
  RecoveryReply reply;
  memset(&reply, 0, sizeof reply);
  int result = recovery_exchange(0, &request, &reply, kPc);
  namespace_report("result", number(result));
  namespace_report("reply", hex_of(reply.bytes, 100));
  namespace_report("unchanged",
                   memcmp(&before, &request, sizeof request) == 0 ? "yes" : "no");
  report_peer(peer);
  namespace_report("messages", message_lines());
  recovery_peer_stop(peer);
  return 0;
}

TEST(RecoveryExchange, FirstReplyCountsAndTheTagGoesIntoACopy) {
  const AnswerCase cases[] = {{false}, {true}};
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.to_group ? "reply to the group" : "reply to the sender");
    NamespaceRun run;
    RUN_IN_NAMESPACE(first_answer_body, (void*)&c, true, run);
    ASSERT_EQ(0, run.exit_code) << run.report;
    EXPECT_EQ("1", report_value(run.report, "result"));
    EXPECT_EQ(repeat("5A", 100), report_value(run.report, "reply"));
    EXPECT_EQ("yes", report_value(run.report, "unchanged"));
    EXPECT_EQ("1", report_value(run.report, "requests"));
    // The caller's garbage replaced by "RECM" in what went out.
    EXPECT_EQ(patched_hex(160, {{4, text_bytes("RECM")}, {8, text_bytes("SN-0042")}}),
              report_value(run.report, "request1"));
    EXPECT_EQ(number(kPc) + ":4811", report_value(run.report, "sender1"));
    EXPECT_EQ("", report_value(run.report, "messages"));
  }
}

int wrong_lengths_body(void*) {
  // Attempt 1 gets only a short and a long datagram; attempt 2 the reply.
  PeerDatagram plan[] = {{1, 0, 99, 0x11, nullptr, false},
                         {1, 50, 101, 0x22, nullptr, false},
                         {2, 0, 100, 0x33, nullptr, false}};
  RecoveryRequest request;
  RecoveryPeer* peer = start_exchange_child(plan, 3, &request);
  if (!peer) return 3;
  RecoveryReply reply;
  int result = recovery_exchange(0, &request, &reply, kPc);
  namespace_report("result", number(result));
  namespace_report("reply", hex_of(reply.bytes, 100));
  report_and_stop(peer);
  return 0;
}

TEST(RecoveryExchange, DatagramsOfOtherLengthsNeverCountAndAreConsumed) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(wrong_lengths_body, nullptr, true, run);
  ASSERT_EQ(0, run.exit_code) << run.report;
  EXPECT_EQ("1", report_value(run.report, "result"));
  EXPECT_EQ(repeat("33", 100), report_value(run.report, "reply"));
  EXPECT_EQ("2", report_value(run.report, "requests"));
  EXPECT_EQ(report_value(run.report, "request1"),
            report_value(run.report, "request2"));
  EXPECT_EQ("", report_value(run.report, "messages"));
}

int fifth_attempt_body(void*) {
  PeerDatagram plan[] = {{5, 1200, 100, 0x44, nullptr, false}};
  RecoveryRequest request;
  RecoveryPeer* peer = start_exchange_child(plan, 1, &request);
  if (!peer) return 3;
  RecoveryReply reply;
  int result = recovery_exchange(0, &request, &reply, kPc);
  namespace_report("result", number(result));
  namespace_report("reply", hex_of(reply.bytes, 100));
  report_and_stop(peer);
  return 0;
}

// Slow: four unanswered attempts (10 s) before the answer.
TEST(RecoveryExchange, ReplyDuringTheFifthAttemptCounts) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(fifth_attempt_body, nullptr, true, run);
  ASSERT_EQ(0, run.exit_code) << run.report;
  EXPECT_EQ("1", report_value(run.report, "result"));
  EXPECT_EQ(repeat("44", 100), report_value(run.report, "reply"));
  ASSERT_EQ("5", report_value(run.report, "requests"));
  for (int i = 2; i <= 5; i++) {
    EXPECT_EQ(report_value(run.report, "request1"),
              report_value(run.report, ("request" + number(i)).c_str()));
  }
}

int second_exchange_body(void*) {
  PeerDatagram plan[] = {{1, 0, 100, 0x41, nullptr, false}};
  RecoveryRequest request;
  RecoveryPeer* peer = start_exchange_child(plan, 1, &request);
  if (!peer) return 3;
  RecoveryReply reply;
  namespace_report("first", number(recovery_exchange(0, &request, &reply, kPc)));
  // Between the exchanges a datagram arrives; the second exchange takes it
  // at its first poll. Its local address would fail a new bind.
  namespace_report("sent", recovery_peer_send(peer, kPc, 4811, 100, 0x42) ? "yes" : "no");
  build_recovery_request(&request, kRecoveryDownload, "SN-0042", 69, "/orva1.bin");
  memset(&reply, 0, sizeof reply);
  namespace_report("second",
                   number(recovery_exchange(0, &request, &reply, kElsewhere)));
  namespace_report("reply", hex_of(reply.bytes, 100));
  recovery_peer_wait_requests(peer, 2, 2000);
  report_and_stop(peer);
  return 0;
}

TEST(RecoveryExchange, SecondExchangeReusesTheSocket) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(second_exchange_body, nullptr, true, run);
  ASSERT_EQ(0, run.exit_code) << run.report;
  EXPECT_EQ("1", report_value(run.report, "first"));
  EXPECT_EQ("yes", report_value(run.report, "sent"));
  EXPECT_EQ("1", report_value(run.report, "second"));
  EXPECT_EQ(repeat("42", 100), report_value(run.report, "reply"));
  EXPECT_EQ("2", report_value(run.report, "requests"));
  // Still sent from the first exchange's address and port.
  EXPECT_EQ(number(kPc) + ":4811", report_value(run.report, "sender2"));
  EXPECT_EQ("", report_value(run.report, "messages"));
}

// A socket of the test's own, bound to address:port; INVALID_SOCKET if not.
SOCKET bound_udp(uint32_t address, uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return s;
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address);
  if (bind(s, (const struct sockaddr*)&local, sizeof local) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool still_open(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

int close_body(void*) {
  child_start();
  // Without a recovery socket nothing is closed.
  close_recovery_socket();
  SOCKET bystander = socket(AF_INET, SOCK_DGRAM, 0);
  close_recovery_socket();
  namespace_report("bystander", still_open(bystander) ? "open" : "closed");

  PeerDatagram plan[] = {{1, 0, 100, 0x41, nullptr, false}};
  RecoveryPeer* peer = recovery_peer_start(plan, 1);
  if (!peer) return 3;
  RecoveryRequest request;
  build_recovery_request(&request, kRecoveryDiscover, "SN-0042", 0, nullptr);
  RecoveryReply reply;
  namespace_report("result", number(recovery_exchange(0, &request, &reply, kPc)));
  // Closed, the port is free again; closing once more leaves the socket
  // that now took it (and likely the same handle value) alone.
  close_recovery_socket();
  SOCKET successor = bound_udp(kPc, 4811);
  namespace_report("rebound", successor != INVALID_SOCKET ? "yes" : "no");
  close_recovery_socket();
  namespace_report("successor", still_open(successor) ? "open" : "closed");
  recovery_peer_stop(peer);
  return 0;
}

TEST(RecoveryExchange, CloseRecoverySocketClosesOnlyItsOwnSocket) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(close_body, nullptr, true, run);
  ASSERT_EQ(0, run.exit_code) << run.report;
  EXPECT_EQ("open", report_value(run.report, "bystander"));
  EXPECT_EQ("1", report_value(run.report, "result"));
  EXPECT_EQ("yes", report_value(run.report, "rebound"));
  EXPECT_EQ("open", report_value(run.report, "successor"));
}

// ---- set-up and send failures -------------------------------------------------------

enum FailureKind { NoDescriptors, BindRefused, JoinRefused, SendRefused };
struct FailureCase {
  const char* name;
  FailureKind kind;
  bool multicast_route;
  uint32_t destination;  // 0: the group
  uint32_t local_address;
};

int failure_body(void* context) {
  const FailureCase* c = (const FailureCase*)context;
  PeerDatagram plan[] = {{1, 0, 100, 0x41, nullptr, false}};
  RecoveryRequest request;
  RecoveryPeer* peer = start_exchange_child(plan, 1, &request);
  if (!peer) return 3;
  RecoveryReply reply;
  if (c->kind == NoDescriptors && exhaust_descriptors() == 0) return 4;
  if (c->kind == SendRefused &&
      system("ip route del local 127.0.0.0/8 dev lo table local && "
             "ip route add local 127.0.0.10 dev lo table local") != 0)
    return 5;
  namespace_report("result", number(recovery_exchange(
                                 c->destination, &request, &reply,
                                 c->local_address)));
  release_descriptors();
  namespace_report("messages", message_lines());
  Sleep(100);
  namespace_report("requests", number(recovery_peer_requests(peer)));
  // A failed set-up leaves no socket behind: the next exchange makes a new
  // one, bound to the PC's address, and finds the device.
  if (c->kind != SendRefused) {
    host_transcript_clear();
    namespace_report("retry",
                     number(recovery_exchange(0, &request, &reply, kPc)));
    namespace_report("retry_messages", message_lines());
  }
  recovery_peer_stop(peer);
  return 0;
}

TEST(RecoveryExchange, SetUpAndSendFailuresAreShownAndReturnZero) {
  // Joining on "any interface" needs a route to the group, which the
  // third namespace lacks; 10.9.9.9 is on no interface (nothing is sent to
  // it: only a bind is tried); 127.0.0.99 has no route in the fourth.
  const FailureCase cases[] = {
      {"no descriptors", NoDescriptors, true, 0, kPc},
      {"bind refused", BindRefused, true, 0, kElsewhere},
      {"join refused", JoinRefused, false, 0, 0},
      {"send refused", SendRefused, true, kUnroutedLoopback, kPc},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceRun run;
    RUN_IN_NAMESPACE(failure_body, (void*)&c, c.multicast_route, run);
    ASSERT_EQ(0, run.exit_code) << run.report;
    EXPECT_EQ("0", report_value(run.report, "result"));
    EXPECT_EQ("0", report_value(run.report, "requests"));
    std::string messages = report_value(run.report, "messages");
    switch (c.kind) {
      case NoDescriptors:
        EXPECT_EQ("\"Allocating socket failed! Error: 10024\" \"Error\";",
                  messages);
        break;
      case BindRefused:
        EXPECT_EQ("\"Binding socket failed! Error: 10049\" \"Error\";",
                  messages);
        break;
      case JoinRefused: {
        // The code is whatever the kernel's reason maps to, never 0.
        const std::string head = "\"setsockopt failed! Error: ";
        const std::string tail = "\" \"Error\";";
        ASSERT_GT(messages.size(), head.size() + tail.size()) << messages;
        EXPECT_EQ(head, messages.substr(0, head.size()));
        EXPECT_EQ(tail, messages.substr(messages.size() - tail.size()));
        std::string code = messages.substr(
            head.size(), messages.size() - head.size() - tail.size());
        EXPECT_EQ(std::string::npos, code.find_first_not_of("0123456789")) << code;
        EXPECT_NE("0", code);
        break;
      }
      case SendRefused:
        // Every attempt's send fails: five boxes, nothing received.
        EXPECT_EQ(repeat("\"Sending error\" \"error\";", 5), messages);
        break;
    }
    if (c.kind != SendRefused) {
      EXPECT_EQ("1", report_value(run.report, "retry"));
      EXPECT_EQ("", report_value(run.report, "retry_messages"));
    }
  }
}

// ---- the discovery run behind the connecting dialog ------------------------------

RecoveryPeer* child_peer = nullptr;

void fill_settings(void) {
  settings.mode = Recover;
  settings.local_address = kPc;
  memset(settings.serial_number, 0, sizeof settings.serial_number);
  memcpy(settings.serial_number, "TYPED123", 8);
  snprintf(settings.device_label, sizeof settings.device_label, "TYPED123");
  snprintf(settings.tftp_file_name, sizeof settings.tftp_file_name,
           "/orva1f2e.bin");
  settings.device_address = 0;
}

// Watches the connecting dialog's bar from another thread while it is up.
struct BarWatch {
  std::atomic<bool> stop{false};
  std::atomic<int> highest{-1};
  std::atomic<bool> wrapped{false};
  std::atomic<bool> out_of_range{false};
};

void watch_bar(BarWatch* watch) {
  HWND dialog = nullptr;
  int previous = -1;
  for (int i = 0; i < 2000 && !watch->stop; i++) {  // at most 40 s
    if (!dialog) dialog = host_find_dialog(IDD_CONNECTING);
    if (dialog) {
      int low, high, pos;
      host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
      if (pos < 0 || pos > 100 || low != 0 || high != 100) watch->out_of_range = true;
      if (pos > watch->highest) watch->highest = pos;
      if (previous >= 90 && pos < previous) watch->wrapped = true;
      previous = pos;
    }
    Sleep(20);
  }
}

BarWatch* child_watch = nullptr;

// The exit hook of the children whose run ends the process.
void report_and_exit(UINT code) {
  if (child_peer) report_peer(child_peer);
  if (child_watch) {
    child_watch->stop = true;
    namespace_report("bar_highest", number(child_watch->highest));
    namespace_report("bar_wrapped", child_watch->wrapped ? "yes" : "no");
    namespace_report("bar_out_of_range", child_watch->out_of_range ? "yes" : "no");
  }
  namespace_report("messages", message_lines());
  namespace_exit((int)code);
}

// The start every discovery child shares: the settings as the recovery
// dialog leaves them, the stand-in device on its plan, and the exit hook
// that reports what a run that ends the process left.
bool start_discovery_child(const PeerDatagram* plan, int count) {
  child_start();
  fill_settings();
  child_peer = recovery_peer_start(plan, count);
  if (!child_peer) return false;
  host_set_exit_hook(report_and_exit);
  return true;
}

// The connecting dialog as the flow opens it for the discovery.
INT_PTR show_discovery_dialog(void) {
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_CONNECTING), nullptr,
                         connecting_dialog_proc, kDiscoveryDialogParam);
}

unsigned char device_reply[100];

int discovery_found_body(void*) {
  memset(device_reply, 0, sizeof device_reply);
  put(device_reply + 8, "DEV-SERIAL-0001", 15);
  put(device_reply + 28, "ORVA-2102", 9);
  const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0xFF, 0x80, 0x09};
  memcpy(device_reply + 48, mac, 6);
  put(device_reply + 54, "3.1.7", 5);
  put(device_reply + 74, "HW-4", 4);
  const unsigned char address[4] = {127, 0, 0, 20};
  memcpy(device_reply + 94, address, 4);
  // The discovery is answered on its second attempt, the command at once.
  PeerDatagram plan[] = {{2, 0, 100, 0, device_reply, false},
                         {3, 0, 100, 0x99, nullptr, false}};
  if (!start_discovery_child(plan, 2)) return 3;

  BarWatch watch;
  std::thread watcher(watch_bar, &watch);
  INT_PTR result = show_discovery_dialog();
  watch.stop = true;
  watcher.join();
  namespace_report("dialog", number(result));
  namespace_report("bar_moved", watch.highest > 0 ? "yes" : "no");
  namespace_report("gave_up", discovery_gave_up() ? "yes" : "no");
  if (result) apply_recovery_reply();
  namespace_report("product", device_info.product_name);
  namespace_report("mac", device_info.mac_address);
  namespace_report("software", device_info.software_version);
  namespace_report("hardware", device_info.hardware_version);
  namespace_report("serial", device_info.serial_number);
  namespace_report("device", number(settings.device_address));

  send_download_command(1105);
  recovery_peer_wait_requests(child_peer, 3, 2000);
  report_peer(child_peer);
  namespace_report("messages", message_lines());
  recovery_peer_stop(child_peer);
  child_peer = nullptr;
  return 0;
}

TEST(Discovery, ReplyEndsTheDialogAndTheCommandCarriesTheTypedSerial) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(discovery_found_body, nullptr, true, run);
  ASSERT_EQ(0, run.exit_code) << run.report;
  EXPECT_EQ("1", report_value(run.report, "dialog"));
  EXPECT_EQ("yes", report_value(run.report, "bar_moved"));
  EXPECT_EQ("no", report_value(run.report, "gave_up"));
  EXPECT_EQ("ORVA-2102", report_value(run.report, "product"));
  EXPECT_EQ("001A2BFF8009", report_value(run.report, "mac"));
  EXPECT_EQ("3.1.7", report_value(run.report, "software"));
  EXPECT_EQ("HW-4", report_value(run.report, "hardware"));
  EXPECT_EQ("DEV-SERIAL-0001", report_value(run.report, "serial"));
  EXPECT_EQ(number(0x7F000014), report_value(run.report, "device"));
  ASSERT_EQ("3", report_value(run.report, "requests"));
  std::string discovery =
      patched_hex(160, {{4, text_bytes("RECM")}, {8, text_bytes("TYPED123")}});
  EXPECT_EQ(discovery, report_value(run.report, "request1"));
  EXPECT_EQ(discovery, report_value(run.report, "request2"));
  EXPECT_EQ(patched_hex(160, {{0, {2}},
                              {4, text_bytes("RECM")},
                              {8, text_bytes("TYPED123")},
                              {28, {0x04, 0x51}},
                              {32, text_bytes("/orva1f2e.bin")}}),
            report_value(run.report, "request3"));
  EXPECT_EQ("", report_value(run.report, "messages"));
}

int discovery_cancelled_body(void*) {
  if (!start_discovery_child(nullptr, 0)) return 3;
  // The user presses Cancel once the discovery is under way.
  std::thread user([] {
    if (!recovery_peer_wait_requests(child_peer, 1, 5000)) return;
    HWND dialog = nullptr;
    for (int i = 0; i < 500 && !dialog; i++) {
      dialog = host_find_dialog(IDD_CONNECTING);
      if (!dialog) Sleep(10);
    }
    if (dialog) host_user_click(dialog, IDCANCEL);
  });
  user.detach();
  show_discovery_dialog();
  namespace_report("dialog", "returned");
  return 0;
}

TEST(Discovery, UsersCancelEndsTheRunAsTheUsersChoice) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(discovery_cancelled_body, nullptr, true, run);
  EXPECT_EQ("", report_value(run.report, "dialog"));
  EXPECT_EQ(2, run.exit_code) << run.report;
  EXPECT_EQ(kGaveUpBox, report_value(run.report, "messages"));
}

int discovery_unanswered_body(void*) {
  if (!start_discovery_child(nullptr, 0)) return 3;
  memset(settings.serial_number, 0, sizeof settings.serial_number);  // empty
  static BarWatch watch;
  child_watch = &watch;
  std::thread watcher(watch_bar, &watch);
  watcher.detach();  // the exit ends it
  show_discovery_dialog();
  namespace_report("dialog", "returned");
  return 0;
}

// Slow: the whole unanswered exchange (12.5 s).
TEST(Discovery, NoReplyEndsTheRunAsAFailureAfterFiveRequests) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(discovery_unanswered_body, nullptr, true, run);
  EXPECT_EQ("", report_value(run.report, "dialog"));
  EXPECT_EQ(1, run.exit_code) << run.report;
  EXPECT_EQ(kGaveUpBox, report_value(run.report, "messages"));
  ASSERT_EQ("5", report_value(run.report, "requests"));
  // An empty serial number goes out as twenty zero bytes.
  std::string discovery = patched_hex(160, {{4, text_bytes("RECM")}});
  for (int i = 1; i <= 5; i++) {
    EXPECT_EQ(discovery, report_value(run.report, ("request" + number(i)).c_str()));
  }
  // The bar ran up to 100 and back to the start (it wraps after 10.1 s),
  // never leaving its range.
  EXPECT_EQ("100", report_value(run.report, "bar_highest"));
  EXPECT_EQ("yes", report_value(run.report, "bar_wrapped"));
  EXPECT_EQ("no", report_value(run.report, "bar_out_of_range"));
}

}  // namespace
