// The closing stages of a run: about fifty seconds of flash wait on the
// multimedia clock in the uploading dialog 110, then the status page read
// again to prove the device is back (tried again for a while, as a device
// may need longer to restart), the verdict, and the success dialog 111.
#include "app/verification.h"

#include <stdio.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/device.h"
#include "base/ending.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/trace.h"
#include "resources/resource.h"
#include "tftp/transfer.h"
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

void trace_flash_wait_begins(TransferResult transfer) {
  trace("Flash wait begins: %u ms on the clock (transfer %s)\n",
        (unsigned)kFlashWaitTicks * 32u, transfer_result_name(transfer));
  if (transfer == TransferIncomplete)
    trace(
        "The transfer failed: its message comes when the flash wait has "
        "ended\n");
}

// The status page after the wait, from the read request's sender (which
// the listener has checked is the device the wizard talked to).
static PageResult read_status_after_flash(uint32_t local_address,
                                          const ReadRequest& request,
                                          uint32_t wait_ended_ms) {
  const PageRetry retry = {wait_ended_ms, kStatusRetryLimitMs,
                           kStatusRetrySpacingMs};
  PageRead read = {
      settings.instance,
      {local_address, kHttpLocalPort, request.address, kHttpDevicePort},
      kStatusPath,
      page_buffer,
      kPageCapacity,
      &digest_state};
  PageResult result = fetch_device_page_retrying(read, retry);
  if (result.outcome == PageAnswered)
    read_status_values(page_buffer, &device_info);
  return result;
}

// A device whose flash did not take comes back answering as before: success
// there would tell the user the old image is the new one. Only a version
// the page holds counts: device_info keeps the one from before the upgrade
// when the label is missing, and that must never be shown as the new one.
static Verdict judge_versions(TransferResult transfer,
                              VerificationResult* result) {
  const char* version_read_back =
      result->version_reported ? result->version : nullptr;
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
  if (confirmed) return VerdictUpgraded;
  // Without a version the page cannot say the device kept its old one:
  // what stays unproven is that the last block arrived.
  return version_read_back ? VerdictOldVersion : VerdictUploadIncomplete;
}

VerificationResult verify_upgrade(TransferResult transfer,
                                  uint32_t local_address,
                                  const ReadRequest& request,
                                  uint32_t wait_ended_ms) {
  VerificationResult result = {VerdictUploadIncomplete, "", false};
  if (transfer == TransferIncomplete) return result;
  PageResult page =
      read_status_after_flash(local_address, request, wait_ended_ms);
  if (page.outcome != PageAnswered) {
    result.verdict = page.outcome == PageConnectFailed ? VerdictCannotConnect
                                                       : VerdictNotResponding;
    return result;
  }
  result.version_reported =
      scrape_labelled_value(page_buffer, "Software Version:", result.version,
                            (int)sizeof result.version - 1) != nullptr;
  if (!result.version_reported)
    trace("Status page after the flash: no \"Software Version:\" label\n");
  result.verdict = judge_versions(transfer, &result);
  return result;
}

ExitCode show_verdict(const VerificationResult& result) {
  switch (result.verdict) {
    case VerdictUpgraded:
      break;
    case VerdictUploadIncomplete:
      show_failure("Upgrade Failed: Firmware Upload Incomplete");
      return ExitFailure;
    case VerdictCannotConnect:
      show_failure(kConnectFailureText);
      return ExitFailure;
    case VerdictNotResponding:
      show_failure("Upgrade Failed: ORVA not responding after firmware upload");
      return ExitFailure;
    case VerdictOldVersion: {
      char text[192];
      snprintf(text, sizeof text,
               "Upgrade Failed: ORVA still reports version %s", result.version);
      show_failure(text);
      return ExitFailure;
    }
  }
  const char* shown =
      result.version_reported ? result.version : kVersionNotReported;
  if (result.version_reported)
    note_outcome("the ORVA reports version %s", result.version);
  else
    note_outcome("the ORVA reports no version");
  DialogBoxParamA(settings.instance, MAKEINTRESOURCEA(IDD_SUCCESS), nullptr,
                  success_dialog_proc, (LPARAM)shown);
  return ExitSuccess;
}
