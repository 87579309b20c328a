// What every use of the connecting dialog 105 shares: the page reads
// (web/) and the discovery of Recover mode (recovery/) each give it a
// procedure of their own around these.
#pragma once

#include "app/platform/platform.h"
#include "base/ending.h"

// At WM_INITDIALOG: the caption "Connecting with ORVA@<device label>", the
// dialog centred, its activity bar ranged 0 to 100.
void init_connecting_dialog(HWND dialog);

// Cancel in dialog 105: closes it and ends the run. Upgrade mode: "User
// Abort". Recover mode: "Recovery Failed: Cannot find the specified
// device!", whichever step the dialog was for, and `recover_code` as the
// exit code.
[[noreturn]] void cancel_connecting_dialog(HWND dialog, ExitCode recover_code);

// What one use of dialog 105 adds to the procedure every use shares.
struct ConnectingDialogUse {
  // Called at WM_INITDIALOG once the dialog is set up; may be null.
  void (*start)(HWND dialog);
  // A Cancel the program sent itself rather than the user: the log's words
  // for it, or null for the user's own. May be null (only the user's).
  const char* (*own_cancel)(void);
  // The log's words for IDOK, which only the program sends; null: the
  // control's text.
  const char* ok_reason;
};

// The procedure of dialog 105 for one use: the shared set-up, IDOK ends
// the dialog with 1, and Cancel ends the run (a Cancel the program sent
// as a failure, the user's as a user abort).
INT_PTR handle_connecting_dialog(HWND dialog, UINT message, WPARAM wparam,
                                 LPARAM lparam, const ConnectingDialogUse& use);
