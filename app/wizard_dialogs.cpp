// The wizard's modal dialogs and the texts they show.
#include "app/wizard_dialogs.h"

#include <stdarg.h>
#include <stdio.h>

#include "app/address.h"
#include "app/local_networks.h"
#include "base/ending.h"
#include "base/random.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "resources/resource.h"

namespace {

// Word for word as the wizard has always shown it, misspellings
// ("fimrware", "irratically") and missing "to" included: tests and users'
// screenshots match on it. Do not correct.
const char kWelcomeText[] =
    "Welcome to the Halvern Firmware Upgrade Utility!\r\n\r\n"
    "To begin, select the [Upgrade Firmware]\r\n"
    "option if you would like upgrade the fimrware\r\n"
    "on a normal ORVA unit.\r\n\r\n"
    "If your ORVA has a corrupted image and the\r\n"
    "Status LED is blinking irratically, select\r\n"
    "the [Recover Firmware] option and follow the\r\n"
    "on-screen instructions.";

const char kWarningText[] =
    "WARNING: Forcing a firmware upgrade on your ORVA\r\n"
    "without prior approval from your service provider or\r\n"
    "network administrator may cause interruption to your\r\n"
    "service.  If your ORVA is managed by a service\r\n"
    "provider who retains administrative control of the\r\n"
    "device, please contact the service provider for\r\n"
    "authorization before proceeding.  In such cases, the\r\n"
    "most current, approved for service firmware is\r\n"
    "automatically provided by your service provider without\r\n"
    "any onus on the end user to upgrade manually.";

const char kAddressHeading[] =
    "This program will upgrade your ORVA\r\nfirmware to:";

const char kAdapterInstructions[] =
    "To proceed, please provide the IP address\r\n"
    "of your ORVA. To find out the IP address\r\n"
    "of your ORVA, using a telephone handset,\r\n"
    "enter # # # #, option 110#, and write down\r\n"
    "the value. For example, 10.1.0.123\r\n\r\n"
    "Please enter IP address of your ORVA:";

const char kPhoneInstructions[] =
    "To proceed, please provide the IP address\r\n"
    "of your ORVA. To find out the IP address of\r\n"
    "your ORVA, press the I button on the phone,\r\n"
    "select \"Network\" option, and check the\r\n"
    "value of \"Current IP\". For example, 10.1.0.13\r\n\r\n"
    "Please enter IP address of your ORVA:";

const char kRecoveryHeading[] =
    "You can use this utility to recover a ORVA unit\r\n"
    "with a corrupted firmware image to:";

const char kAdapterRecoveryInstructions[] =
    "Before proceeding, please confirm that the ORVA's\r\n"
    "Status LED is blinking repeatedly with the pattern:\r\n"
    "short-short-short-long-long-short-short-short.\r\n"
    "Otherwise, restart this utility and select the\r\n"
    "[Upgrade Firmware] option. To continue, you must\r\n"
    "provide the serial number of the ORVA unit.\r\n"
    "The serial number is printed on the bar code\r\n"
    "label located at the back cover of the unit.\r\n"
    "Please also make sure that the ORVA is in the\r\n"
    "same subnet as this PC.\r\n";

const char kPhoneRecoveryInstructions[] =
    "Before proceeding, please confirm that the IP\r\n"
    "Phone screen is showing the message:\r\n"
    "\"S.O.S. Phone In Recovery Mode\"\r\n"
    "Otherwise, restart this utility and select the\r\n"
    "[Upgrade Firmware] option. To continue, you must\r\n"
    "provide the serial number of the ORVA unit.\r\n"
    "The serial number is printed on the bar code\r\n"
    "label located at the back cover of the unit.\r\n"
    "Please also make sure that the ORVA is in the\r\n"
    "same subnet as this PC.\r\n";

const char kConfirmHeading[] =
    "The following information was extracted\r\n"
    "from your ORVA. Please click \"Upgrade\"\r\n"
    "if you would like to proceed. If you would\r\n"
    "like to quit click \"Cancel\".";

const char kAddressQuestionCaption[] = "Check Your IP Address";

// Whether the user chose an item of the address dialog's list (then it is
// kept, right or wrong); reset as a naming dialog opens. Main thread only.
bool local_address_picked = false;

void show_image_version(HWND dialog, int control) {
  char text[64];
  snprintf(text, sizeof text, "Version %s", version_text());
  SetDlgItemTextA(dialog, control, text);
}

// Lists the PC's addresses in resolver order and selects the first.
void fill_local_addresses(HWND dialog) {
  for (int i = 0; i < local_address_count(); ++i) {
    char text[16];
    format_address(text, sizeof text, settings.local_addresses[i]);
    SendDlgItemMessageA(dialog, IDC_LOCAL_ADDRESSES, CB_ADDSTRING, 0,
                        (LPARAM)text);
  }
  SendDlgItemMessageA(dialog, IDC_LOCAL_ADDRESSES, CB_SETCURSEL, 0, 0);
}

// With no item selected (an empty list) local_address stays as it was.
void take_chosen_local_address(HWND dialog) {
  LRESULT index =
      SendDlgItemMessageA(dialog, IDC_LOCAL_ADDRESSES, CB_GETCURSEL, 0, 0);
  if (index >= 0 && index < 8)
    settings.local_address = settings.local_addresses[index];
}

// The question about an address off the device's network, its text a
// format filled with the addresses as dotted texts. True for Yes (go on).
__attribute__((format(printf, 2, 3))) bool ask_about_address(HWND dialog,
                                                             const char* format,
                                                             ...) {
  char text[512];
  va_list values;
  va_start(values, format);
  vsnprintf(text, sizeof text, format, values);
  va_end(values);
  int answer = show_message_box(dialog, text, kAddressQuestionCaption,
                                MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
  trace("Answer: %s\n", answer == IDYES ? "Yes, go on" : "No, back");
  return answer == IDYES;
}

// Selects the listed address on the device's network unless the user chose
// one; asks before going on with one whose network does not hold the
// device (as far as the masks tell). False: back to the dialog.
bool settle_local_address(HWND dialog) {
  int selected =
      (int)SendDlgItemMessageA(dialog, IDC_LOCAL_ADDRESSES, CB_GETCURSEL, 0, 0);
  LocalAddressChoice choice = choose_local_address(
      settings.device_address, settings.local_addresses, settings.local_masks,
      local_address_count(), selected, local_address_picked);
  char device[16], chosen[16], on_network[16];
  format_address(device, sizeof device, settings.device_address);
  if (choice.index != selected) {
    SendDlgItemMessageA(dialog, IDC_LOCAL_ADDRESSES, CB_SETCURSEL,
                        (WPARAM)choice.index, 0);
    trace("Address on the ORVA's network selected: %s (adapter \"%s\")\n",
          format_address(chosen, sizeof chosen,
                         settings.local_addresses[choice.index]),
          settings.local_adapters[choice.index]);
  }
  if (!choice.ask) return true;
  format_address(chosen, sizeof chosen, settings.local_addresses[choice.index]);
  if (choice.on_network >= 0) {
    format_address(on_network, sizeof on_network,
                   settings.local_addresses[choice.on_network]);
    return ask_about_address(
        dialog,
        "Your IP Address %s is not on the network of the ORVA at %s. "
        "This PC's address on that network is %s.\n\n"
        "Click Yes to use %s all the same (it works only if a router "
        "connects the two networks), or No to go back and choose.",
        chosen, device, on_network, chosen);
  }
  return ask_about_address(
      dialog,
      "Your IP Address %s is not on the network of the ORVA at %s, and no "
      "other address of this PC is.\n\n"
      "Click Yes to use %s all the same (it works only if a router "
      "connects the two networks), or No to go back and choose.",
      chosen, device, chosen);
}

void accept_device_address(HWND dialog) {
  GetDlgItemTextA(dialog, IDC_DEVICE_ADDRESS, settings.device_label, 31);
  // Only the address counts: every text that leaves it 0 is refused,
  // the well-formed 0.0.0.0 included.
  parse_dotted_address(settings.device_label, &settings.device_address);
  if (settings.device_address == 0) {
    show_message_box(dialog, "Invalid IP Address", "Error", MB_OK);
    SetFocus(GetDlgItem(dialog, IDC_DEVICE_ADDRESS));
    return;
  }
  if (!settle_local_address(dialog)) {
    SetFocus(GetDlgItem(dialog, IDC_DEVICE_ADDRESS));
    return;
  }
  draw_tftp_file_name();
  take_chosen_local_address(dialog);
  char dotted[16];
  trace("+++ using %x (%s)\n", (unsigned)settings.local_address,
        format_address(dotted, sizeof dotted, settings.local_address));
  end_dialog(dialog, 1, IDOK, 0);
}

void accept_recovery(HWND dialog) {
  draw_tftp_file_name();
  GetDlgItemTextA(dialog, IDC_SERIAL_NUMBER, settings.serial_number,
                  sizeof settings.serial_number);
  copy_text(settings.device_label, sizeof settings.device_label,
            settings.serial_number);
  take_chosen_local_address(dialog);
  end_dialog(dialog, 1, IDOK, 0);
}

}  // namespace

void draw_tftp_file_name(void) {
  snprintf(settings.tftp_file_name, sizeof settings.tftp_file_name,
           "/orva%x.bin", (unsigned)(draw_random() & 0xffff));
}

INT_PTR CALLBACK welcome_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      SetDlgItemTextA(dialog, IDC_WELCOME_TEXT, kWelcomeText);
      centre_on_screen(dialog);
      return FALSE;
    case WM_COMMAND:
      // Everything else, IDCANCEL included, is ignored: Escape does nothing.
      if (LOWORD(wparam) == IDC_UPGRADE) {
        settings.mode = Upgrade;
        end_dialog(dialog, 1, wparam, lparam);
      } else if (LOWORD(wparam) == IDC_RECOVER) {
        settings.mode = Recover;
        end_dialog(dialog, 1, wparam, lparam);
      }
      return TRUE;
    case WM_CLOSE:
      trace_dialog_end(dialog, IDCANCEL, 0, "the close box");
      EndDialog(dialog, 0);
      return TRUE;
  }
  return FALSE;
}

INT_PTR CALLBACK warning_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      char caption[64];
      snprintf(caption, sizeof caption, "%s Firmware Upgrade",
               settings.model_name);
      SetWindowTextA(dialog, caption);
      SetDlgItemTextA(dialog, IDC_WARNING_TEXT, kWarningText);
      SetFocus(GetDlgItem(dialog, IDCANCEL));
      centre_on_screen(dialog);
      return FALSE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK)
        end_dialog(dialog, 1, wparam, lparam);
      else if (LOWORD(wparam) == IDCANCEL)
        end_dialog(dialog, 0, wparam, lparam);
      return TRUE;
  }
  return FALSE;
}

namespace {

// The two dialogs that name the device and pick the PC's address: the
// address dialog (101 or 168) and the recovery dialog (142). They share
// their shape and differ in their texts, their controls' ids and what OK
// takes.
struct NamingDialog {
  const char* caption;  // null: the template's own is kept
  int heading;
  const char* heading_text;
  int version;
  int instructions;
  const char* adapter_instructions;
  const char* phone_instructions;
  int focus;
  void (*accept)(HWND dialog);
};

const NamingDialog kAddressDialog = {
    "ORVA Firmware Upgrade", IDC_ADDRESS_HEADING,      kAddressHeading,
    IDC_ADDRESS_VERSION,     IDC_ADDRESS_INSTRUCTIONS, kAdapterInstructions,
    kPhoneInstructions,      IDC_DEVICE_ADDRESS,       accept_device_address};

const NamingDialog kRecoveryDialog = {nullptr,
                                      IDC_RECOVERY_HEADING,
                                      kRecoveryHeading,
                                      IDC_RECOVERY_VERSION,
                                      IDC_RECOVERY_INSTRUCTIONS,
                                      kAdapterRecoveryInstructions,
                                      kPhoneRecoveryInstructions,
                                      IDC_SERIAL_NUMBER,
                                      accept_recovery};

INT_PTR naming_dialog(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam,
                      const NamingDialog& d) {
  switch (message) {
    case WM_INITDIALOG:
      fill_local_addresses(dialog);
      local_address_picked = false;
      if (d.caption) SetWindowTextA(dialog, d.caption);
      SetDlgItemTextA(dialog, d.heading, d.heading_text);
      SetDlgItemTextA(dialog, d.instructions,
                      settings.device_class == Phone ? d.phone_instructions
                                                     : d.adapter_instructions);
      show_image_version(dialog, d.version);
      SetFocus(GetDlgItem(dialog, d.focus));
      centre_on_screen(dialog);
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK)
        d.accept(dialog);
      else if (LOWORD(wparam) == IDCANCEL)
        end_dialog(dialog, 0, wparam, lparam);
      else if (LOWORD(wparam) == IDC_LOCAL_ADDRESSES &&
               HIWORD(wparam) == CBN_SELCHANGE)
        local_address_picked = true;
      return TRUE;
  }
  return FALSE;
}

}  // namespace

INT_PTR CALLBACK address_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam) {
  return naming_dialog(dialog, message, wparam, lparam, kAddressDialog);
}

INT_PTR CALLBACK recovery_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                      LPARAM lparam) {
  return naming_dialog(dialog, message, wparam, lparam, kRecoveryDialog);
}

INT_PTR CALLBACK confirm_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      char caption[80];
      snprintf(caption, sizeof caption, "Confirm Upgrade to Ver. %s",
               version_text());
      SetWindowTextA(dialog, caption);
      SetDlgItemTextA(dialog, IDC_CONFIRM_HEADING, kConfirmHeading);
      SetDlgItemTextA(dialog, IDC_CONFIRM_SERIAL, device_info.serial_number);
      SetDlgItemTextA(dialog, IDC_CONFIRM_MAC, device_info.mac_address);
      SetDlgItemTextA(dialog, IDC_CONFIRM_SOFTWARE,
                      device_info.software_version);
      SetDlgItemTextA(dialog, IDC_CONFIRM_HARDWARE,
                      device_info.hardware_version);
      SetDlgItemTextA(dialog, IDC_CONFIRM_PRODUCT, device_info.product_name);
      centre_on_screen(dialog);
      return TRUE;  // the dialog manager focuses the Upgrade button
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK)
        end_dialog(dialog, 1, wparam, lparam);
      else if (LOWORD(wparam) == IDCANCEL)
        end_dialog(dialog, 0, wparam, lparam);
      return TRUE;
  }
  return FALSE;
}
