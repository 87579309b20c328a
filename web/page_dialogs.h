// The dialogs of the page reads: the connecting dialog 105 behind every
// attempt, and the password dialog 104.
#pragma once

#include "app/platform/platform.h"

// Dialog 105 of a page read: Cancel ends the run (a user abort).
INT_PTR CALLBACK connecting_dialog_proc(HWND dialog, UINT message,
                                        WPARAM wparam, LPARAM lparam);

// Dialog 104: lparam is the read's number, so that the dialog of a read a
// later one has taken over closes at once. Ends with 1 (OK, the user name
// and password in digest_state), 0 (Cancel) or kPasswordSuperseded.
INT_PTR CALLBACK password_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                      LPARAM lparam);
