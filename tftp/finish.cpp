// The closing stage of a run: about fifty seconds of flash wait on the
// multimedia clock in the uploading dialog 110, then the status page read
// again to prove the device is back (tried again for a while, as a device
// may need longer to restart), and the success dialog 111.
#include "tftp/finish.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/device.h"
#include "base/ending.h"
#include "base/session.h"
#include "base/trace.h"
#include "resources/resource.h"
#include "tftp/listener.h"
#include "web/digest.h"
#include "web/http.h"
#include "web/runner.h"
#include "web/status_page.h"

// The clock in 32 ms ticks is 27 bits wide: it wraps to 0 when the 32-bit
// millisecond clock does.
static const uint32_t kFlashTickWrap = (uint32_t)1 << 27;

static const char kSuccessText[] =
    "Your ORVA has been successfully\r\nupgraded to the version shown\r\n"
    "below.";

static uint32_t clock_tick(void) { return timeGetTime() >> 5; }

// The wait counts 32 ms ticks of the clock to its fixed end; the bar
// moves at the first pass at least a frame after its last move, and to
// its top at the end; the dialog's messages are taken as they come.
void wait_for_flash(HWND dialog) {
  uint32_t start = clock_tick();
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE, 0,
                      MAKELPARAM(0, kFlashWaitTicks));
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, 0, 0);
  uint32_t drawn = 0;
  DWORD moved_at = timeGetTime();
  char caption[96];
  snprintf(caption, sizeof caption, "Updating Firmware to ORVA@%s",
           settings.device_label);
  SetWindowTextA(dialog, caption);

  for (;;) {
    uint32_t now = clock_tick();
    if (now < start) now += kFlashTickWrap;
    uint32_t elapsed = now - start;
    bool done = elapsed >= kFlashWaitTicks;
    // Unsigned difference: right across the clock's wrap at 2^32.
    DWORD since_move = timeGetTime() - moved_at;
    bool frame_due = since_move >= (DWORD)kFlashFrameMs;
    // The control stops at its top anyway; a coarse clock may overshoot.
    uint32_t position = done ? (uint32_t)kFlashWaitTicks : elapsed;
    if ((done || frame_due) && position != drawn) {
      SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, position, 0);
      drawn = position;
    }
    if (frame_due) {
      moved_at = timeGetTime();
      since_move = 0;
    }
    pump_dialog_messages(dialog);
    if (done) return;
    // Until the next move or the end, whichever comes first: the ticks
    // left, in milliseconds, reach at most one tick past the end.
    uint32_t left_ms = (kFlashWaitTicks - elapsed) * 32u;
    DWORD wait = (DWORD)kFlashFrameMs - since_move;
    if (left_ms < wait) wait = left_ms;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
  }
}

const char kVersionNotReported[] = "(not reported)";

INT_PTR CALLBACK success_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    const char* version =
        lparam ? (const char*)lparam : device_info.software_version;
    char caption[96];
    snprintf(caption, sizeof caption, "ORVA@%s Upgrade Successful!",
             settings.device_label);
    SetWindowTextA(dialog, caption);
    SetDlgItemTextA(dialog, IDC_SUCCESS_TEXT, kSuccessText);
    SetDlgItemTextA(dialog, IDC_SUCCESS_VERSION, version);
    centre_on_screen(dialog);
    return TRUE;
  }
  if (message == WM_COMMAND) {
    if (LOWORD(wparam) == IDOK) {
      end_dialog(dialog, 1, wparam, lparam);
      return TRUE;
    }
    if (LOWORD(wparam) == IDCANCEL) {
      end_dialog(dialog, 0, wparam, lparam);
      return TRUE;
    }
  }
  return FALSE;
}

// Shows the failure, frees the session and ends the run with code 1.
[[noreturn]] static void fail_session(TftpSession* session, const char* text) {
  show_failure(text);
  free(session);
  end_run(ExitFailure);
}

bool upgrade_did_not_take(const char* version_before,
                          const char* version_read_back,
                          const char* image_version) {
  return version_read_back && strcmp(version_read_back, version_before) == 0 &&
         strcmp(version_read_back, image_version) != 0;
}

bool upgrade_confirmed(TransferResult transfer, const char* version_before,
                       const char* version_read_back,
                       const char* image_version) {
  switch (transfer) {
    case TransferComplete:
      return !upgrade_did_not_take(version_before, version_read_back,
                                   image_version);
    case TransferAllSent:
      // The last block may never have arrived: a device that did not flash
      // answers with the version it had, which for a re-flash is the
      // image's too. Only a change proves the flash.
      return version_read_back &&
             strcmp(version_read_back, version_before) != 0;
    case TransferIncomplete:
      break;
  }
  return false;
}

// The status page after the wait; ends the run when the device did not
// answer with one within the retry time.
static void read_status_after_flash(TftpSession* session,
                                    uint32_t wait_ended_ms) {
  const PageRetry retry = {wait_ended_ms, kStatusRetryLimitMs,
                           kStatusRetrySpacingMs};
  // The read request's sender, which the listener has checked is the
  // device the wizard talked to.
  PageRead read = {settings.instance,
                   {session->local_address, kHttpLocalPort,
                    session->device_address, kHttpDevicePort},
                   kStatusPath,
                   page_buffer,
                   kPageCapacity,
                   &digest_state};
  PageResult result = fetch_device_page_retrying(read, retry);
  if (result.outcome == PageConnectFailed)
    fail_session(session, kConnectFailureText);
  if (result.outcome != PageAnswered)
    fail_session(session,
                 "Upgrade Failed: ORVA not responding after firmware upload");
  read_status_values(page_buffer, &device_info);
}

static const char* transfer_result_name(TransferResult transfer) {
  switch (transfer) {
    case TransferComplete:
      return "every block acknowledged";
    case TransferAllSent:
      return "every block sent, the last acknowledgement missing";
    case TransferIncomplete:
      break;
  }
  return "incomplete";
}

void finish_upgrade(TftpSession* session, TransferResult transfer) {
  trace("Flash wait begins: %u ms on the clock (transfer %s)\n",
        (unsigned)kFlashWaitTicks * 32u, transfer_result_name(transfer));
  if (transfer == TransferIncomplete)
    trace(
        "The transfer failed: its message comes when the flash wait has "
        "ended\n");
  wait_for_flash(session->dialog);
  uint32_t wait_ended_ms = timeGetTime();
  trace("Flash wait over\n");
  DestroyWindow(session->dialog);
  session->dialog = nullptr;

  if (transfer == TransferIncomplete)
    fail_session(session, "Upgrade Failed: Firmware Upload Incomplete");

  read_status_after_flash(session, wait_ended_ms);

  // A device whose flash did not take comes back answering as before:
  // success there would tell the user the old image is the new one. Only
  // a version this page holds counts: device_info keeps the one from
  // before the upgrade when the label is missing, and that must never be
  // shown as the new one.
  char read_back[128];
  const char* version_read_back = scrape_labelled_value(
      page_buffer, "Software Version:", read_back, (int)sizeof read_back - 1);
  if (!version_read_back)
    trace("Status page after the flash: no \"Software Version:\" label\n");
  bool confirmed = upgrade_confirmed(transfer, version_before_upgrade,
                                     version_read_back, version_text());
  trace(
      "Verification: version before \"%s\", read back %s%s%s, the "
      "image's \"%s\"; transfer %s: %s\n",
      version_before_upgrade, version_read_back ? "\"" : "",
      version_read_back ? version_read_back : "none",
      version_read_back ? "\"" : "", version_text(),
      transfer_result_name(transfer),
      confirmed ? "upgrade confirmed" : "upgrade not confirmed");
  if (!confirmed) {
    // Without a version the page cannot say the device kept its old one:
    // what stays unproven is that the last block arrived.
    if (!version_read_back)
      fail_session(session, "Upgrade Failed: Firmware Upload Incomplete");
    char text[192];
    snprintf(text, sizeof text, "Upgrade Failed: ORVA still reports version %s",
             version_read_back);
    fail_session(session, text);
  }

  const char* shown =
      version_read_back ? version_read_back : kVersionNotReported;
  if (version_read_back)
    note_outcome("the ORVA reports version %s", version_read_back);
  else
    note_outcome("the ORVA reports no version");
  DialogBoxParamA(settings.instance, MAKEINTRESOURCEA(IDD_SUCCESS), nullptr,
                  success_dialog_proc, (LPARAM)shown);
  free(session);
  end_run(ExitSuccess);
}
