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
