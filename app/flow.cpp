// The wizard's spine: start-up, the dialogs of both modes in order, the
// device's status page or discovery, and the hand-over to the TFTP
// listener, which carries the run to its end on its own thread.
#include "app/flow.h"

#include <stdio.h>

#include "app/startup.h"
#include "app/wizard_dialogs.h"
#include "base/device.h"
#include "base/ending.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "recovery/recovery.h"
#include "resources/resource.h"
#include "tftp/listener.h"
#include "web/digest.h"
#include "web/runner.h"
#include "web/status_page.h"

namespace {

INT_PTR show_dialog(int template_id, DLGPROC procedure) {
  return DialogBoxParamA(settings.instance, MAKEINTRESOURCEA(template_id),
                         nullptr, procedure, 0);
}

// A page from the device; its status values, where it holds them, go
// into device_info.
PageResult read_device_page(const char* path) {
  PageRead read = {settings.instance,
                   {settings.local_address, kHttpLocalPort,
                    settings.device_address, kHttpDevicePort},
                   path,
                   page_buffer,
                   kPageCapacity,
                   &digest_state};
  PageResult result = fetch_device_page(read);
  if (result.outcome == PageAnswered)
    read_status_values(page_buffer, &device_info);
  return result;
}

// The download command's path: the listener's address and port, then the
// file name, which begins with "/". A path that would not fit is cut.
void format_download_path(char* path, size_t size, uint16_t port) {
  char address_text[16];
  int n = snprintf(
      path, size, "/admin/upgrade?tftp://%s:%u",
      format_address(address_text, sizeof address_text, settings.local_address),
      (unsigned)port);
  if (n > 0 && (size_t)n < size)
    copy_text(path + n, size - (size_t)n, settings.tftp_file_name);
}

// For the support log: where the run is going, in the dotted form a user
// reads from the dialogs.
void trace_chosen_addresses(void) {
  char device[16];
  char local[16];
  trace("Chosen addresses: device %s, this PC %s (%s)\n",
        format_address(device, sizeof device, settings.device_address),
        format_address(local, sizeof local, settings.local_address),
        settings.mode == Recover ? "Recover" : "Upgrade");
}

// The main thread has no window left to serve: it only waits, without
// waking, until the listener thread ends the process.
[[noreturn]] void idle_for_ever(void) {
  for (;;) Sleep(INFINITE);
}

}  // namespace

int run_wizard(HINSTANCE instance) {
  settings.instance = instance;
  startup();

  if (!show_dialog(IDD_WELCOME, welcome_dialog_proc)) return ExitUserEnded;

  INT_PTR result;
  if (settings.mode == Upgrade) {
    if (!show_dialog(IDD_WARNING, warning_dialog_proc)) return ExitUserEnded;
    result = show_dialog(settings.device_class == Phone ? IDD_ADDRESS_PHONE
                                                        : IDD_ADDRESS_ADAPTER,
                         address_dialog_proc);
  } else {
    if (!show_dialog(IDD_RECOVERY, recovery_dialog_proc)) return ExitUserEnded;
    result = show_dialog(IDD_CONNECTING, discovery_dialog_proc);
    if (result) apply_recovery_reply();
  }

  if (!result) {
    close_recovery_socket();
    return ExitUserEnded;  // Cancel in the address dialog
  }
  if (settings.device_address == 0) {
    // A recovery reply that names no device ends the run without a word.
    note_outcome("the recovery reply names no device (address 0.0.0.0)");
    close_recovery_socket();
    return ExitFailure;
  }
  trace_chosen_addresses();

  if (settings.mode == Upgrade &&
      read_device_page(kStatusPath).outcome != PageAnswered) {
    show_failure("Upgrade Failed: No Response From ORVA");
    close_recovery_socket();
    return ExitFailure;
  }

  if (!show_dialog(IDD_CONFIRM, confirm_dialog_proc)) {
    show_failure("Upgrade Failed: User Abort");
    close_recovery_socket();
    return ExitUserEnded;
  }

  copy_text(version_before_upgrade, sizeof version_before_upgrade,
            device_info.software_version);
  uint16_t port =
      start_tftp_listener(settings.local_address,
                          settings.mode == Recover ? kRecoveryGroup : nullptr);

  if (settings.mode == Upgrade) {
    char path[128];
    format_download_path(path, sizeof path, port);
    read_device_page(path);  // its outcome changes nothing: the listener waits
  } else {
    send_download_command(port);
  }
  idle_for_ever();
}
