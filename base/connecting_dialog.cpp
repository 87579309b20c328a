// The connecting dialog 105's shared parts: its set-up and its Cancel.
#include "base/connecting_dialog.h"

#include <stdio.h>

#include "base/session.h"
#include "resources/resource.h"

void init_connecting_dialog(HWND dialog) {
  char caption[64];
  snprintf(caption, sizeof caption, "Connecting with ORVA@%s",
           settings.device_label);
  SetWindowTextA(dialog, caption);
  centre_on_screen(dialog);
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE, 0,
                      MAKELPARAM(0, 100));
}

INT_PTR handle_connecting_dialog(HWND dialog, UINT message, WPARAM wparam,
                                 LPARAM lparam,
                                 const ConnectingDialogUse& use) {
  switch (message) {
    case WM_INITDIALOG:
      init_connecting_dialog(dialog);
      if (use.start) use.start(dialog);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDCANCEL) {
        const char* own = use.own_cancel ? use.own_cancel() : nullptr;
        trace_dialog_end(dialog, wparam, lparam, own);
        cancel_connecting_dialog(dialog, own ? ExitFailure : ExitUserEnded);
      }
      if (LOWORD(wparam) == IDOK) {
        trace_dialog_end(dialog, wparam, lparam, use.ok_reason);
        EndDialog(dialog, 1);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

void cancel_connecting_dialog(HWND dialog, ExitCode recover_code) {
  DestroyWindow(dialog);
  if (settings.mode == Recover) {
    show_failure("Recovery Failed: Cannot find the specified device!");
    end_run(recover_code);
  }
  abort_run();
}
