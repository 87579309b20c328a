// Tests of the recovery exchange against a stand-in device on 234.4.8.10
// inside a private network namespace of the test's own (a forked child per
// case): the schedule of attempts, what counts as a reply, the socket's
// reuse and close, and every set-up and send failure.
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
#include "base/net.h"
#include "base/session.h"
#include "recovery/recovery.h"
#include "resources/resource.h"
#include "tests/host/support/recovery_peer.h"
#include "tests/host/support/test_support.h"
#include "web/runner.h"
#include "tests/host/support/recovery_test_support.h"

namespace {

// ---- the exchange against a device ------------------------------------------------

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
    expect_report(run, {
        {"result", "1"},
        {"reply", repeat("5A", 100)},
        {"unchanged", "yes"},
        {"requests", "1"},
    });
    // The caller's garbage replaced by "RECM" in what went out.
    EXPECT_EQ(patched_hex(160, {{4, text_bytes("RECM")}, {8, text_bytes("SN-0042")}}),
              report_value(run.report, "request1"));
    EXPECT_EQ(number(kPc) + ":4811", report_value(run.report, "sender1"));
    EXPECT_EQ("", report_value(run.report, "messages"));
  }
}

// The stand-in device's plan for a child that runs one discovery exchange
// against it and reports the result and the reply.
struct ExchangePlan {
  const PeerDatagram* datagrams;
  int count;
};

int one_exchange_body(void* context) {
  const ExchangePlan* plan = (const ExchangePlan*)context;
  RecoveryRequest request;
  RecoveryPeer* peer = start_exchange_child(plan->datagrams, plan->count,
                                            &request);
  if (!peer) return 3;
  RecoveryReply reply;
  int result = recovery_exchange(0, &request, &reply, kPc);
  namespace_report("result", number(result));
  namespace_report("reply", hex_of(reply.bytes, 100));
  report_and_stop(peer);
  return 0;
}

TEST(RecoveryExchange, DatagramsOfOtherLengthsNeverCountAndAreConsumed) {
  // Attempt 1 gets only a short and a long datagram; attempt 2 the reply.
  const PeerDatagram datagrams[] = {{1, 0, 99, 0x11, nullptr, false},
                                    {1, 50, 101, 0x22, nullptr, false},
                                    {2, 0, 100, 0x33, nullptr, false}};
  ExchangePlan plan = {datagrams, 3};
  NamespaceRun run;
  RUN_IN_NAMESPACE(one_exchange_body, &plan, true, run);
  ASSERT_EQ(0, run.exit_code) << run.report;
  expect_report(run, {
      {"result", "1"},
      {"reply", repeat("33", 100)},
      {"requests", "2"},
  });
  EXPECT_EQ(report_value(run.report, "request1"),
            report_value(run.report, "request2"));
  EXPECT_EQ("", report_value(run.report, "messages"));
}

// Slow: four unanswered attempts (10 s) before the answer.
TEST(RecoveryExchange, ReplyDuringTheFifthAttemptCounts) {
  const PeerDatagram datagrams[] = {{5, 1200, 100, 0x44, nullptr, false}};
  ExchangePlan plan = {datagrams, 1};
  NamespaceRun run;
  RUN_IN_NAMESPACE(one_exchange_body, &plan, true, run);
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
  expect_report(run, {
      {"first", "1"},
      {"sent", "yes"},
      {"second", "1"},
      {"reply", repeat("42", 100)},
      {"requests", "2"},
      // Still sent from the first exchange's address and port.
      {"sender2", number(kPc) + ":4811"},
      {"messages", ""},
  });
}

bool still_open(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

int close_body(void*) {
  PeerDatagram plan[] = {{1, 0, 100, 0x41, nullptr, false}};
  RecoveryRequest request;
  RecoveryPeer* peer = start_exchange_child(plan, 1, &request);
  if (!peer) return 3;
  // Without a recovery socket nothing is closed.
  close_recovery_socket();
  SOCKET bystander = socket(AF_INET, SOCK_DGRAM, 0);
  close_recovery_socket();
  namespace_report("bystander", still_open(bystander) ? "open" : "closed");

  RecoveryReply reply;
  namespace_report("result", number(recovery_exchange(0, &request, &reply, kPc)));
  // Closed, the port is free again; closing once more leaves the socket
  // that now took it (and likely the same handle value) alone.
  close_recovery_socket();
  SOCKET successor = open_udp(kPc, 4811);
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
  expect_report(run, {
      {"bystander", "open"},
      {"result", "1"},
      {"rebound", "yes"},
      {"successor", "open"},
  });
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

}  // namespace
