// Tests of the TFTP listener in death-test children: the port walk from 69,
// the waiting dialog, its bar and its Cancel, and the requests it refuses. The
// device is played over loopback, each test on addresses of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/net.h"
#include "base/session.h"
#include "resources/resource.h"
#include "tests/host/support/test_support.h"
#include "tests/host/support/tftp_device.h"
#include "tftp/listener.h"
#include "tftp/transfer.h"

namespace {

// ---- the listener in a child process
// ------------------------------------------

class TftpListenerProcess : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void taken_port_69_gives_70() {
  start_sockets();
  set_device("127.0.5.2", 0x7f000502, "/orva1.bin");
  SOCKET taken = open_udp(0x7f000501, 69);
  require(taken != INVALID_SOCKET, "bind 127.0.5.1:69 for the test");
  uint16_t port = start_tftp_listener(0x7f000501, nullptr);
  require(port == 70, "port 70 returned");
  // The listener really is there: the device's request is answered from
  // port 70.
  firmware.bytes = nullptr;
  firmware.size = 0;
  SOCKET device = open_udp(0x7f000502);
  send_to(device, read_request("/orva1.bin"), 0x7f000501, 70);
  Datagram d;
  require(receive(device, &d, 5000), "an answer to the request");
  require(d.port == 70 && d.address == 0x7f000501, "answer from :70");
  require(d.bytes == expected_oack("0"), "the OACK");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, TakenPort69GivesPort70) {
  EXPECT_EXIT(taken_port_69_gives_70(), testing::ExitedWithCode(0), "");
}

void all_ports_taken() {
  start_sockets();
  set_device("127.0.5.4", 0x7f000504, "/orva1.bin");
  for (int port = 69; port <= 168; ++port)
    require(open_udp(0x7f000503, (uint16_t)port) != INVALID_SOCKET,
            "take the port for the test");
  // 169 stays free: the walk must stop at 168 all the same.
  start_tftp_listener(0x7f000503, nullptr);
  fprintf(stderr, "start_tftp_listener returned\n");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, AllPortsTakenEndsTheRun) {
  EXPECT_EXIT(all_ports_taken(), testing::ExitedWithCode(1),
              "message \"Upgrade Failed: Can't bind TFTP listener socket\" "
              "\"ORVA Firwmare Upgrade Error\"");
}

void waiting_dialog_then_cancel() {
  start_sockets();
  set_device("127.0.5.6", 0x7f000506, "/orva1.bin");
  start_tftp_listener(0x7f000505, nullptr);
  HWND dialog = wait_for_dialog(IDD_WAITING);
  require(dialog != nullptr, "dialog 114 shown");
  // The dialog is found as soon as it exists; its text and bar are set
  // just after.
  const int kFillLimitMs = 5000;
  for (int waited = 0; waited < kFillLimitMs &&
                       host_control_text(dialog, IDC_WAITING_TEXT).empty();
       waited += 1)
    Sleep(1);
  require(host_control_text(dialog, IDC_WAITING_TEXT) ==
              "Firmware upload will begin when the ORVA is idle, where the "
              "ORVA will request to download the firmware from this PC using "
              "TFTP at the first available UDP port starting at port number "
              "69.\r\n\r\nIf firmware download does not start, please check "
              "that you have done the following: a) Hangup properly all the "
              "phones attached to the ORVA, b) Disable any firewall software "
              "(such as Internet Connection Firewall) on this PC, and c) Make "
              "sure that this PC and the ORVA are on the same LAN subnet; it "
              "will not work for example if this PC is behind a router while "
              "the ORVA is in front of it.",
          "help text");
  int low, high, pos;
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
  require(low == 0 && high == 1000, "bar range 0..1000");
  require(pos >= 0 && pos < 1000, "bar position within its sweep");
  // The bar keeps moving while nothing arrives (a step a millisecond).
  const int kBarMoveLimitMs = 5000;
  int moved = pos;
  for (int waited = 0; moved == pos && waited < kBarMoveLimitMs; waited += 5) {
    Sleep(5);
    host_progress_state(dialog, IDC_PROGRESS, &low, &high, &moved);
  }
  require(moved != pos, "the bar moves while waiting");
  require(moved >= 0 && moved < 1000, "bar position within its sweep");
  host_user_click(dialog, IDCANCEL);
  Sleep(5000);
  fprintf(stderr, "Cancel did not end the run\n");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, WaitingDialogShowsHelpAndCancelAborts) {
  EXPECT_EXIT(waiting_dialog_then_cancel(), testing::ExitedWithCode(2),
              "destroy 114.*message \"Upgrade Failed: User Abort\"");
}

// A gate in front of the listener's recvfrom: closed, the listener waits
// before its next poll; opened for N passes, it polls N times and waits
// again. All waits are bounded.
struct PollGate {
  std::mutex lock;
  std::condition_variable changed;
  int passes_left = -1;  // -1: open for good
  bool waiting = false;
};
PollGate g_gate;

void gate_before_receive() {
  std::unique_lock<std::mutex> hold(g_gate.lock);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_gate.passes_left == 0) {
    g_gate.waiting = true;
    g_gate.changed.notify_all();
    if (g_gate.changed.wait_until(hold, limit) == std::cv_status::timeout) break;
  }
  g_gate.waiting = false;
  if (g_gate.passes_left > 0) --g_gate.passes_left;
}

// Lets `passes` polls through (0: closes the gate) and waits until the
// listener stands at the gate again.
bool let_polls_through(int passes) {
  std::unique_lock<std::mutex> hold(g_gate.lock);
  g_gate.passes_left = passes;
  g_gate.waiting = false;
  g_gate.changed.notify_all();
  return g_gate.changed.wait_for(hold, std::chrono::seconds(10), [] {
    return g_gate.waiting && g_gate.passes_left == 0;
  });
}

int bar_position(HWND dialog) {
  int low, high, pos;
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
  return pos;
}

// The waiting dialog's bar steps on every empty poll: an empty datagram
// is one, a refused packet is not (the listener goes straight on).
void bar_steps_on_empty_datagrams_only() {
  start_sockets();
  const uint32_t server = 0x7f00050a, device = 0x7f00050b;
  set_device("127.0.5.11", device, "/orva77.bin");
  host_set_receive_hook(gate_before_receive);
  uint16_t port = start_tftp_listener(server, nullptr);
  HWND dialog = wait_for_dialog(IDD_WAITING);
  require(dialog != nullptr, "dialog 114");
  require(let_polls_through(0), "the listener held at its poll");
  SOCKET from_device = open_udp(device);

  const std::string refused[] = {read_request("/orva78.bin"), ack(1),
                                 std::string(1, '\1'), be16(9)};
  int before = bar_position(dialog);
  for (const std::string& d : refused) send_to(from_device, d, server, port);
  require(let_polls_through(4), "four polls");
  require(bar_position(dialog) == before, "refused packets leave the bar");

  send_to(from_device, std::string(), server, port);
  send_to(from_device, refused[0], server, port);
  send_to(from_device, std::string(), server, port);
  require(let_polls_through(3), "three polls");
  // Each empty poll steps the bar by the milliseconds since its last step:
  // one at least, one frame at most.
  int moved = (bar_position(dialog) - before + 1000) % 1000;
  require(moved >= 2 && moved <= 2 * kWaitingFrameMs,
          "each empty datagram steps it");
  std::string text = transcript_text();
  require(text.find("datagram too short (0 bytes)") == std::string::npos,
          "an empty datagram is an empty poll, not a datagram");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, BarStepsOnEmptyDatagramsAndNotOnRefusedPackets) {
  EXPECT_EXIT(bar_steps_on_empty_datagrams_only(), testing::ExitedWithCode(0),
              "");
}

// Everything the listener must refuse, then the device's own request: the
// first answer anybody gets is the OACK to the device.
void refuses_all_but_the_device() {
  start_sockets();
  const uint32_t server = 0x7f000507, device = 0x7f000508,
                 stranger = 0x7f000509;
  set_device("127.0.5.8", device, "/orva5e1f.bin");
  firmware.bytes = nullptr;
  firmware.size = 0;
  uint16_t port = start_tftp_listener(server, nullptr);
  require(port == 69, "port 69");
  require(wait_for_dialog(IDD_WAITING) != nullptr, "dialog 114");
  SOCKET from_device = open_udp(device);
  SOCKET from_stranger = open_udp(stranger);
  const std::string refused[] = {
      std::string(),  // empty: an empty poll
      std::string(1, '\1'),
      be16(1) + "/orva5e1f.bin",
      read_request("/ORVA5E1F.bin"),
      be16(2) + "/orva5e1f.bin" + std::string("\0octet\0", 7),
      be16(3) + be16(1) + "x",
      ack(0),
      be16(5) + be16(1) + std::string("x\0", 2),
      be16(0),
      be16(9),
  };
  for (const std::string& d : refused) send_to(from_device, d, server, port);
  send_to(from_stranger, read_request("/orva5e1f.bin"), server, port);
  send_to(from_device,
          read_request("/orva5e1f.bin", std::string("octet\0tsize\0"
                                                    "0\0",
                                                    14)),
          server, port);
  Datagram d;
  require(receive(from_device, &d, 5000), "an answer to the device");
  require(d.bytes == expected_oack("0"), "first answer is the OACK");
  require(!receive(from_stranger, &d, 0), "nothing to the stranger");
  std::string text = transcript_text();
  const char* traced[] = {"+++ Bad TFTP RRQ filename /ORVA5E1F.bin",
                          "+++ TFTP RRQ from unexpected address 7f000509",
                          "+++ TFTP datagram too short (1 bytes)",
                          "+++ TFTP RRQ without end of file name",
                          "TFTP Rx WRQ?",
                          "TFTP Rx Data?",
                          "TFTP Rx ACK?",
                          "TFTP Rx Error?",
                          "destroy 114",
                          "++++size 0, 0, 1"};
  for (const char* t : traced) {
    if (text.find(t) == std::string::npos) {
      fprintf(stderr, "%s", text.c_str());
      require(false, t);
    }
  }
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, RefusesAllButTheDevicesRequest) {
  EXPECT_EXIT(refuses_all_but_the_device(), testing::ExitedWithCode(0), "");
}

}  // namespace
