// What the Recover-mode tests share: the namespace's addresses, request
// and report helpers, and the run of a test body in a private network
// namespace with the stand-in device.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "recovery/recovery.h"
#include "tests/host/support/recovery_peer.h"
#include "tests/host/support/test_support.h"

const uint32_t kPc = 0x7F00000A;         // 127.0.0.10, on the namespace's lo
const uint32_t kElsewhere = 0x0A090909;  // 10.9.9.9, on no interface there
// A loopback address that the send-failure namespace takes off its local
// table, so that a send to it is refused without leaving loopback.
const uint32_t kUnroutedLoopback = 0x7F000063;  // 127.0.0.99
const int kChildLimitMs = 40000;

// 160 zero bytes with the given bytes written at their offsets.
struct Patch {
  int offset;
  std::vector<unsigned char> bytes;
};
inline std::string patched_hex(size_t size, const std::vector<Patch>& patches) {
  std::vector<unsigned char> bytes(size, 0);
  for (const Patch& p : patches) {
    for (size_t i = 0; i < p.bytes.size(); i++) bytes[(size_t)p.offset + i] = p.bytes[i];
  }
  return hex_of(bytes.data(), bytes.size());
}
inline std::vector<unsigned char> text_bytes(const char* text) {
  return std::vector<unsigned char>(text, text + strlen(text));
}

// The transcript's message boxes, one per line, in order.
inline std::string message_lines() {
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

inline std::string repeat(const std::string& text, int count) {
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

inline void child_start(void) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  host_transcript_clear();
}

inline std::string number(long long value) { return std::to_string(value); }

// A request whose tag bytes hold garbage, as no caller should send it.
inline RecoveryRequest request_with_garbage_tag(void) {
  RecoveryRequest request;
  build_recovery_request(&request, kRecoveryDiscover, "SN-0042", 0, nullptr);
  request.bytes[4] = 0xDE;
  request.bytes[5] = 0xAD;
  request.bytes[6] = 0xBE;
  request.bytes[7] = 0xEF;
  return request;
}

inline void put(unsigned char* at, const char* bytes, size_t length) {
  memcpy(at, bytes, length);
}

// Reports what the peer saw and what the user saw, for the parent to check.
inline void report_peer(RecoveryPeer* peer) {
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

// Each key's reported value, as expected (the key is named on a mismatch).
inline void expect_report(
    const NamespaceRun& run,
    const std::vector<std::pair<const char*, std::string>>& expected) {
  for (const auto& key_value : expected)
    EXPECT_EQ(key_value.second, report_value(run.report, key_value.first))
        << key_value.first;
}
