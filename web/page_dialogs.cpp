// The page reads' dialogs: the connecting dialog 105 and the password
// dialog 104.
#include "web/page_dialogs.h"

#include "base/connecting_dialog.h"
#include "base/ending.h"
#include "base/messages.h"
#include "base/trace.h"
#include "resources/resource.h"
#include "web/digest.h"
#include "web/page_reads.h"

INT_PTR CALLBACK connecting_dialog_proc(HWND dialog, UINT message,
                                        WPARAM wparam, LPARAM lparam) {
  // A page read starts nothing, and its Cancel is always the user's (in
  // Recover mode it comes after a discovery that was answered).
  static const ConnectingDialogUse kPageRead = {nullptr, nullptr, nullptr};
  return handle_connecting_dialog(dialog, message, wparam, lparam, kPageRead);
}

namespace {

const char kPasswordHelp[] =
    "This ORVA requires a password in order to be\r\n"
    "upgraded. If you do not have administrator's\r\n"
    "privileges for this unit, please contact your\r\n"
    "Service Provider or network administrator,\r\n"
    "before proceeding.\r\n"
    "\r\n"
    "You must provide the ORVA administrator's\r\n"
    "password to upgrade. If you are the administrator\r\n"
    "and forgot the password, you may perform a\r\n"
    "factory reset by entering # # # #, option 52914#,\r\n"
    "and value 1 from a telephone connected to the\r\n"
    "unit to be upgraded.\r\n"
    "\r\n"
    "* * * * * * * * * * *  Warning  * * * * * * * * * * *\r\n"
    "All settings will revert to default values\r\n"
    "after factory reset!  You may not be able to\r\n"
    "reestablish service after completing this upgrade\r\n"
    "without first reentering service configuration\r\n"
    "information.";

// The open dialog's prompt, from its WM_INITDIALOG to its end. One
// password dialog is open at a time (reads never overlap), and only its
// own thread touches this.
const PasswordPrompt* open_prompt = nullptr;

}  // namespace

INT_PTR CALLBACK password_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                      LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      open_prompt = (const PasswordPrompt*)lparam;
      SetDlgItemTextA(dialog, IDC_PASSWORD_HELP, kPasswordHelp);
      SetDlgItemTextA(dialog, IDC_USER_NAME, "admin");
      SetFocus(GetDlgItem(dialog, IDC_PASSWORD));
      centre_on_screen(dialog);
      if (!register_password_dialog(dialog, open_prompt->generation)) {
        trace("Password dialog of a superseded read closed\n");
        EndDialog(dialog, kPasswordSuperseded);
      }
      return FALSE;  // keep the focus on the password field
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        unregister_password_dialog(dialog);
        DigestState* digest = open_prompt->digest;
        GetDlgItemTextA(dialog, IDC_USER_NAME, digest->user_name, 127);
        GetDlgItemTextA(dialog, IDC_PASSWORD, digest->password, 127);
        end_dialog(dialog, 1, wparam, lparam);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        unregister_password_dialog(dialog);
        end_dialog(dialog, 0, wparam, lparam);
        return TRUE;
      }
      return FALSE;
    case kSupersededMessage:
      // The later read has unregistered the dialog already.
      trace("Password dialog of a superseded read closed\n");
      EndDialog(dialog, kPasswordSuperseded);
      return TRUE;
  }
  return FALSE;
}
