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

void cancel_connecting_dialog(HWND dialog, ExitCode recover_code) {
  DestroyWindow(dialog);
  if (settings.mode == Recover) {
    show_failure("Recovery Failed: Cannot find the specified device!");
    end_run(recover_code);
  }
  abort_run();
}
