// Tests of the closing stages of the run (app/verification): the flash
// wait on a wrapping clock, its Cancel, the success dialog, the verdict on
// an upgrade that did not take, and the whole second half of the run in a
// child process ending in a failure.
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
#include "app/uploading_dialog.h"
#include "app/verification.h"
#include "tftp/listener.h"
#include "tftp/transfer.h"

namespace {

// ---- the flash wait and the success dialog
// ------------------------------------

TEST(TftpFlashWait, CountsOnAcrossTheClockWrap) {
  set_device("127.0.0.1", kLoopback, "/orva1.bin");
  host_transcript_clear();
  // 40 s before the 32-bit millisecond clock wraps, 100 times real time:
  // the 50 s wait takes about half a second, and the clock is set just
  // before it, so that a loaded machine has 0.4 s to start the wait
  // before the wrap.
  HWND dialog = open_uploading_dialog(1436);
  const uint32_t start_ms = 0xffffffffu - 40000;
  host_clock_set(start_ms, 100.0);
  uint32_t before = timeGetTime();
  wait_for_flash(dialog);
  uint32_t after = timeGetTime();
  host_clock_set(0, 1.0);

  EXPECT_LT(after, before) << "the clock did not wrap during the wait";
  uint32_t ticks = (after >> 5) + (1u << 27) - (before >> 5);
  EXPECT_GE(ticks, 1562u) << "the wait ended early";
  EXPECT_EQ("Updating Firmware to ORVA@127.0.0.1", host_window_caption(dialog));
  int low, high, pos;
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
  EXPECT_EQ(0, low);
  EXPECT_EQ(1562, high);
  EXPECT_EQ(1562, pos);
  EXPECT_TRUE(IsWindow(dialog)) << "the dialog is finish_upgrade's to close";
  DestroyWindow(dialog);
}

// Held before each of the wait's sleeps while the test moves the clock.
PassGate g_wait_gate(false);
void gate_before_wait() { g_wait_gate.arrive(); }

// The flash bar moves once a frame, at the first pass a frame after its
// last move, to the ticks passed: a pass woken sooner leaves it, a late
// one moves it once, the next frame counts from that move, and at the end
// it is full. The clock stands still but for the test's moves (from a
// 32 ms boundary, so that ticks are milliseconds / 32) and wraps at 2^32
// halfway; the wait runs on a thread of its own and is woken by a posted
// message.
void flash_bar_moves_once_a_frame() {
  set_device("127.0.0.1", kLoopback, "/orva1.bin");
  const uint32_t kStart = (0xffffffffu - 30000) & ~31u;
  host_clock_set(kStart, 0.0);
  host_set_wait_hook(gate_before_wait);
  std::atomic<HWND> shown{nullptr};
  std::atomic<bool> ended{false};
  std::thread waiter([&shown, &ended] {
    HWND dialog = open_uploading_dialog(1436);
    shown = dialog;
    wait_for_flash(dialog);
    ended = true;
  });
  require(g_wait_gate.let_through(0), "the wait held before its first sleep");
  HWND dialog = shown;
  int low, high, pos;
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
  require(low == 0 && high == 1562 && pos == 0, "bar 0 of 0..1562");

  // The clock of each pass, from the wait's start, and the bar after it.
  const int passes[][2] = {
      {999, 0},       // not yet a frame
      {1000, 31},     // its frame: the ticks passed
      {1500, 31},     // woken within the frame
      {1999, 31},     // a millisecond short of the next
      {2000, 62},     // the next
      {7000, 218},    // five frames late: to the ticks passed, once
      {7999, 218},    // the next frame counts from that move
      {8000, 250},    // its frame
      {30000, 937},   // just before the clock's wrap
      {31000, 968},   // just after it
      {49000, 1531},  // a frame
      {49983, 1531},  // a tick before the end, within a frame of the move
  };
  for (const auto& pass : passes) {
    host_clock_set(kStart + (uint32_t)pass[0], 0.0);
    PostMessageA(dialog, WM_USER, 0, 0);
    require_bar_after_one_pass(&g_wait_gate, dialog, pass[0], pass[1]);
  }
  // The end: 1,562 ticks, and the bar full whatever the frame.
  host_clock_set(kStart + 1562 * 32, 0.0);
  PostMessageA(dialog, WM_USER, 0, 0);
  g_wait_gate.open();
  const int kEndLimitMs = 10000;
  for (int waited = 0; !ended && waited < kEndLimitMs; waited += 5) Sleep(5);
  require(ended, "the wait ended at 1,562 ticks");
  waiter.join();
  require(bar_position(dialog) == 1562, "the bar full at the end");
  ExitProcess(0);
}

TEST(TftpFlashWaitProcess, BarMovesOnceAFrameAndEndsFull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(flash_bar_moves_once_a_frame(), testing::ExitedWithCode(0), "");
}

void cancel_during_the_wait() {
  set_device("127.0.0.1", kLoopback, "/orva1.bin");
  HWND dialog = open_uploading_dialog(10);
  host_user_click(dialog, IDCANCEL);
  wait_for_flash(dialog);
  fprintf(stderr, "the wait ended without the abort\n");
  ExitProcess(0);
}

TEST(TftpFlashWaitProcess, CancelDuringTheWaitIsAUserAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cancel_during_the_wait(), testing::ExitedWithCode(2),
              "destroy 110.*message \"Upgrade Failed: User Abort\"");
}

struct SuccessView {
  std::string caption, text, version;
  INT_PTR result = -1;
};

SuccessView show_success(bool press_ok) {
  set_device("10.1.2.3", 0x0a010203, "/orva1.bin");
  snprintf(device_info.software_version, sizeof device_info.software_version,
           "%s", "2.0.0 (build 17)");
  SuccessView view;
  std::thread user([&view, press_ok] {
    HWND dialog = wait_for_dialog(IDD_SUCCESS);
    if (!dialog) return;
    view.caption = host_window_caption(dialog);
    view.text = host_control_text(dialog, IDC_SUCCESS_TEXT);
    view.version = host_control_text(dialog, IDC_SUCCESS_VERSION);
    if (press_ok)
      host_user_click(dialog, IDOK);
    else
      host_user_key_escape(dialog);
  });
  view.result =
      DialogBoxParamA(settings.instance, MAKEINTRESOURCEA(IDD_SUCCESS), nullptr,
                      success_dialog_proc, 0);
  user.join();
  return view;
}

TEST(TftpSuccessDialog, ShowsTheNewVersionAndEndsWithEitherButton) {
  struct Case {
    bool press_ok;
    INT_PTR result;
  } cases[] = {{true, 1}, {false, 0}};
  for (const Case& c : cases) {
    SuccessView view = show_success(c.press_ok);
    EXPECT_EQ("ORVA@10.1.2.3 Upgrade Successful!", view.caption);
    EXPECT_EQ(
        "Your ORVA has been successfully\r\nupgraded to the version shown\r\n"
        "below.",
        view.text);
    EXPECT_EQ("2.0.0 (build 17)", view.version);
    EXPECT_EQ(c.result, view.result);
  }
}

// ---- the whole serving stage in a child process
// ------------------------------

// The device came back; did the upgrade take? Only the very version it
// had before, when that is not the image's, says no.
TEST(TftpVerification, UpgradeDidNotTakeOnlyWhenTheOldVersionComesBack) {
  struct Case {
    const char* before;
    const char* after;
    const char* image;
    bool did_not_take;
  } cases[] = {
      {"1.0.0", "1.0.0", "2.0.0", true},    // the flash did not take
      {"1.0.0", "2.0.0", "2.0.0", false},   // upgraded
      {"2.0.0", "2.0.0", "2.0.0", false},   // a re-flash of the same version
      {"1.0.0", "v2.0.0", "2.0.0", false},  // written differently, but changed
      {"1.0.0", "1.0.1", "2.0.0", false},   // changed to something else
      {"", "", "2.0.0", true},              // no version before or after
      {"1.0.0", "1.0.0 ", "2.0.0", false},  // not the very same text
      {"1.0.0", "1.0.0", "", true},         // an image without version text
      {"1.0.0", nullptr, "2.0.0", false},   // the page held no version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " +
                 (c.after ? c.after : "(none)") + ", image " + c.image);
    EXPECT_EQ(upgrade_did_not_take(c.before, c.after, c.image), c.did_not_take);
  }
}

// Success after the status read depends on what the transfer knows: a
// transfer whose last ACK never came cannot tell a device that flashed
// the image from one that never got the last block, and the latter still
// answers with the version it had.
TEST(TftpVerification, UpgradeConfirmedByTheTransferAndTheVersions) {
  struct Case {
    TransferResult transfer;
    const char* before;
    const char* after;
    bool confirmed;
  } cases[] = {
      // Every block acknowledged: the rule of upgrade_did_not_take.
      {TransferComplete, "1.0.0", "2.0.0", true},
      {TransferComplete, "2.0.0", "2.0.0", true},   // a re-flash
      {TransferComplete, "1.0.0", "1.0.0", false},  // did not take
      {TransferComplete, "1.0.0", nullptr, true},   // page without a version
      // The last ACK missing: only a version that changed.
      {TransferAllSent, "1.0.0", "2.0.0", true},
      {TransferAllSent, "1.0.0", "1.0.1", true},
      // A re-flash, or the last block lost: no telling them apart.
      {TransferAllSent, "2.0.0", "2.0.0", false},
      {TransferAllSent, "1.0.0", "1.0.0", false},
      {TransferAllSent, "1.0.0", nullptr, false},  // page without a version
      {TransferAllSent, "", "", false},
      {TransferAllSent, "", "2.0.0", true},
      // Stopped earlier: never.
      {TransferIncomplete, "1.0.0", "2.0.0", false},
      {TransferIncomplete, "2.0.0", "2.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.transfer) + ": " + c.before + " -> " +
                 (c.after ? c.after : "(none)"));
    EXPECT_EQ(upgrade_confirmed(c.transfer, c.before, c.after, "2.0.0"),
              c.confirmed);
  }
}

// The run's listener on `server` with `image` to serve, on a fast clock,
// and the device's read request for `name` from `device`.
struct Asked {
  SOCKET device;  // the device's socket
  uint16_t port;  // the listener's
};
Asked ask_for_the_image(uint32_t server, uint32_t device, const char* label,
                        const char* name, unsigned char* image,
                        uint32_t size) {
  start_sockets();
  set_device(label, device, name);
  firmware.bytes = image;
  firmware.size = size;
  host_clock_set(0x7fffffff, 1000.0);
  uint16_t port = start_tftp_listener(server, nullptr, finish_run);
  SOCKET s = open_udp(device);
  send_to(s, read_request(name), server, port);
  return {s, port};
}

// A device that asks for the file and then never acknowledges: the
// transfer gives up, the full wait still runs, and the run fails without
// reading the status page.
void silent_device_after_the_request() {
  static unsigned char image[3000];
  ask_for_the_image(0x7f000601, 0x7f000602, "127.0.6.2", "/orvacafe.bin",
                    image, sizeof image);
  Sleep(30000);
  fprintf(stderr, "the run did not end\n");
  ExitProcess(0);
}

TEST(TftpSessionProcess, SilentDeviceEndsInUploadIncomplete) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      silent_device_after_the_request(), testing::ExitedWithCode(1),
      "\\+\\+\\+\\+size 3000, 440, 6.*open 110.*Timeout for ack; upgrade "
      "failed.*caption 110 \"Updating Firmware to ORVA@127.0.6.2\".*"
      "destroy 110.*message \"Upgrade Failed: Firmware Upload Incomplete\" "
      "\"ORVA Firwmare Upgrade Error\"");
}

// A device that acknowledges every block but the last: after the give-up
// the run goes on to the flash wait and the status read (here refused, as
// nothing listens on the device's port 80), not to "Upload Incomplete".
void device_silent_after_the_last_block() {
  static unsigned char image[1100];
  const uint32_t server = 0x7f000603;
  Asked asked = ask_for_the_image(server, 0x7f000604, "127.0.6.4",
                                  "/orvabeef.bin", image, sizeof image);
  SOCKET s = asked.device;
  uint16_t port = asked.port;
  // Bounded: the run ends the process long before.
  for (int n = 0; n < 30000; ++n) {
    Datagram d;
    if (!receive(s, &d, 1)) continue;
    unsigned block = opcode_of(d.bytes) == 6 ? 0 : block_of(d.bytes);
    if (opcode_of(d.bytes) == 3 && block == 3) continue;  // the last block
    if (opcode_of(d.bytes) == 6 || opcode_of(d.bytes) == 3)
      send_to(s, ack(block), server, port);
  }
  fprintf(stderr, "the run did not end\n");
  ExitProcess(0);
}

TEST(TftpSessionProcess, LostLastAckGoesOnToTheStatusRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      device_silent_after_the_last_block(), testing::ExitedWithCode(1),
      "Send block 3 \\(76\\).*Timeout for the last ack; every block sent.*"
      "caption 110 \"Updating Firmware to ORVA@127.0.6.4\".*destroy 110.*"
      "HTTP 7f000603:23456 to 7f000604:80");
}

}  // namespace
