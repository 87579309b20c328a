// The dialogs of the page reads: the connecting dialog 105 behind every
// attempt, and the password dialog 104.
#pragma once

#include "app/platform/platform.h"

// Dialog 105 of a page read: Cancel ends the run (a user abort).
INT_PTR CALLBACK connecting_dialog_proc(HWND dialog, UINT message,
                                        WPARAM wparam, LPARAM lparam);

// What the password dialog of a read is given: the read's number, so that
// the dialog of a read a later one has taken over closes at once, and the
// Digest state that its OK fills with the user name and password.
struct PasswordPrompt {
  LONG generation;
  struct DigestState* digest;
};

// Dialog 104, with a PasswordPrompt as its parameter. Ends with 1 (OK),
// 0 (Cancel) or kPasswordSuperseded.
INT_PTR CALLBACK password_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                      LPARAM lparam);
