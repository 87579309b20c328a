// The closing stages of a run: the flash wait, the status read after it,
// the verdict, and the success dialog 111 or the failure that shows it.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"
#include "base/ending.h"
#include "tftp/listener.h"
#include "tftp/transfer.h"

// The flash wait's bar moves once a frame to the ticks passed (a
// thirty-second of its range, some six pixels, a move) and full at the
// end; its thread wakes no more often, the user's input at once.
// docs/wine-costs.md says why so few.
enum { kFlashFrameMs = 1000 };

// 1,562 ticks of 32 ms on the multimedia clock with the bar of the dialog
// running from 0 to 1562; Cancel there is a user abort.
enum { kFlashWaitTicks = 1562 };
void wait_for_flash(HWND dialog);

// Whether the device came back from the flash with the very version it
// had before, and that version is not the image's: the upgrade did not
// take. A re-flash of the same version, a version written differently but
// changed, or a page that holds no version (version_read_back null) is no
// such case.
bool upgrade_did_not_take(const char* version_before,
                          const char* version_read_back,
                          const char* image_version);

// Whether the status page read after the wait shows the upgrade done. A
// complete transfer: unless upgrade_did_not_take. Every block sent but the
// last ACK missing (the device may or may not have the last block): only a
// version the page holds that differs from the one before. A transfer that
// stopped earlier: never (its run ends before the read).
bool upgrade_confirmed(TransferResult transfer, const char* version_before,
                       const char* version_read_back,
                       const char* image_version);

// After the wait the status read is tried again while the device refuses
// or answers with nothing (it may need longer than the wait to restart):
// about every 2 s, for 120 s from the end of the wait.
enum { kStatusRetryLimitMs = 120000, kStatusRetrySpacingMs = 2000 };

// What the run comes to after the flash wait.
enum Verdict {
  VerdictUpgraded,          // the device reports the new image
  VerdictUploadIncomplete,  // the image did not reach it whole, or unproven
  VerdictCannotConnect,     // no connection within the retry's time
  VerdictNotResponding,     // connections, but no answer
  VerdictOldVersion,        // it still reports the version it had
};

struct VerificationResult {
  Verdict verdict;
  char version[128];  // what the device reports ("" when none)
  bool version_reported;
};

// Traced as the wait begins and as it ends (after a failed transfer, that
// its message waits for the end of the flash wait).
void trace_flash_wait_begins(TransferResult transfer);

// The status page read from the device that fetched the image (the read
// request's sender) after the wait, tried again while the device restarts,
// and the verdict the transfer and the versions give. Only a complete or
// wholly sent transfer is verified.
VerificationResult verify_upgrade(TransferResult transfer,
                                  uint32_t local_address,
                                  const ReadRequest& request,
                                  uint32_t wait_ended_ms);

// The verdict shown: the success dialog, or the failure message. Returns
// the run's exit code.
ExitCode show_verdict(const VerificationResult& result);

// What the success dialog shows in place of the version when the status
// page after the flash has no "Software Version:" label.
extern const char kVersionNotReported[];

// The success dialog 111's procedure: the caption and the version the
// device now reports, given as the dialog's parameter (a null parameter
// shows device_info's).
INT_PTR CALLBACK success_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam);
