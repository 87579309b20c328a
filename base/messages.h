// The program's own window messages (WM_APP and up), all in one place, so
// that no number means two things, and the pump of a modeless dialog.
#pragma once

#include "app/platform/platform.h"

enum : UINT {
  // To the waiting dialog 114 when its socket has a datagram
  // (WSAAsyncSelect); its arrival wakes the listener's wait.
  kSocketReadyMessage = WM_APP + 1,
  // To the password dialog 104 of a page read that a later one superseded.
  kSupersededMessage = WM_APP + 2,
};

// Takes every pending message of the modeless dialog and its controls and
// dispatches it. A thread that then waits for messages must have taken
// them all: the wait wakes only for new ones.
void pump_dialog_messages(HWND dialog);
