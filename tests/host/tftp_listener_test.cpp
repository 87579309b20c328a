// Tests of the TFTP listener in death-test children: the port walk from 69,
// the waiting dialog, its bar and its Cancel, and the requests it refuses. The
// device is played over loopback, each test on addresses of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/net.h"
#include "base/session.h"
#include "resources/resource.h"
#include "tests/host/support/pass_gate.h"
#include "tests/host/support/test_support.h"
#include "tests/host/support/tftp_device.h"
#include "app/flow.h"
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
  uint16_t port = start_tftp_listener(0x7f000501, nullptr, finish_run);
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
  start_tftp_listener(0x7f000503, nullptr, finish_run);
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
  // Still until the test moves it.
  const uint32_t kStart = 5000000;
  host_clock_set(kStart, 0.0);
  uint16_t port = start_tftp_listener(0x7f000505, nullptr, finish_run);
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
  require(pos == 0, "bar empty at first");
  // With nothing arriving the bar moves when its frame comes, by the
  // wait's own time-out: the clock is set 50 ms short of the frame, and one
  // empty datagram wakes the listener to see it.
  host_clock_set(kStart + kWaitingFrameMs - 50, 1.0);
  SOCKET from_device = open_udp(0x7f000506);
  send_to(from_device, std::string(), 0x7f000505, port);
  const int kBarMoveLimitMs = 5000;
  for (int waited = 0; pos == 0 && waited < kBarMoveLimitMs; waited += 5) {
    Sleep(5);
    host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
  }
  require(pos == kWaitingBarStep, "the bar moves one step on its frame");
  host_user_click(dialog, IDCANCEL);
  Sleep(5000);
  fprintf(stderr, "Cancel did not end the run\n");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, WaitingDialogShowsHelpAndCancelAborts) {
  EXPECT_EXIT(waiting_dialog_then_cancel(), testing::ExitedWithCode(2),
              "destroy 114.*message \"Upgrade Failed: User Abort\"");
}

// Held before its recvfrom while the test moves the clock.
PassGate g_gate(false);
void gate_before_receive() { g_gate.arrive(); }

// The waiting bar moves on its frames only, one step at the first pass a
// frame after its last move, whatever wakes the listener: empty datagrams
// and refused packets do not make it move sooner, a late pass does not
// make it jump, and it sweeps a tenth at a time, back to empty after 900.
// The clock stands still but for the test's moves and wraps at 2^32 on
// the way.
void bar_moves_once_a_frame_whatever_wakes_it() {
  start_sockets();
  const uint32_t server = 0x7f00050a, device = 0x7f00050b;
  set_device("127.0.5.11", device, "/orva77.bin");
  const uint32_t kStart = 0xffffffffu - 3 * kWaitingFrameMs / 2;
  host_clock_set(kStart, 0.0);
  host_set_receive_hook(gate_before_receive);
  uint16_t port = start_tftp_listener(server, nullptr, finish_run);
  HWND dialog = wait_for_dialog(IDD_WAITING);
  require(dialog != nullptr, "dialog 114");
  // One datagram always waits ahead of the listener: each pass the test
  // lets through reads it, looks at the clock, and finds the next one
  // there, so that it comes back to the gate without waiting for a frame.
  SOCKET from_device = open_udp(device);
  send_to(from_device, std::string(), server, port);
  require(g_gate.let_through(0), "the listener held at its poll");
  require(bar_position(dialog) == 0, "the bar starts empty");

  const int F = kWaitingFrameMs;
  const std::string empty, refused_request = read_request("/orva78.bin");
  struct Pass {
    int at_ms;  // the clock, from the dialog's start
    std::string wake;
    int position;
  } passes[] = {
      {0, empty, 0},
      {F - 1, refused_request, 0},  // not yet a frame
      {F, empty, 100},              // its frame: one step
      {F, ack(1), 100},             // one move a frame, however many passes
      {2 * F - 1, std::string(1, '\1'), 100},
      {2 * F, be16(9), 200},    // a frame across the clock's wrap
      {7 * F, empty, 300},      // five frames late: still one step
      {8 * F - 1, empty, 300},  // the next frame counts from that move
      {8 * F, empty, 400},
      {9 * F, empty, 500},
      {10 * F, empty, 600},
      {11 * F, empty, 700},
      {12 * F, empty, 800},
      {13 * F, empty, 900},
      {14 * F, empty, 0},  // never full: a new sweep
      {15 * F, empty, 100},
  };
  for (const Pass& pass : passes) {
    host_clock_set(kStart + (uint32_t)pass.at_ms, 0.0);
    send_to(from_device, pass.wake, server, port);
    require_bar_after_one_pass(&g_gate, dialog, pass.at_ms, pass.position);
  }
  std::string text = transcript_text();
  require(
      text.find("+++ Bad TFTP RRQ filename /orva78.bin") != std::string::npos,
      "the refused request traced");
  require(text.find("datagram too short (0 bytes)") == std::string::npos,
          "an empty datagram is an empty poll, not a datagram");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, BarMovesOnceAFrameWhateverWakesTheListener) {
  EXPECT_EXIT(bar_moves_once_a_frame_whatever_wakes_it(),
              testing::ExitedWithCode(0), "");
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
  uint16_t port = start_tftp_listener(server, nullptr, finish_run);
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
