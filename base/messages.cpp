// The pump of a modeless dialog.
#include "base/messages.h"

void pump_dialog_messages(HWND dialog) {
  MSG message;
  while (PeekMessageA(&message, dialog, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}
