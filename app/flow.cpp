// The wizard's spine, read top to bottom: on the main thread start-up, the
// dialogs of both modes in order, the device's status page or discovery,
// the TFTP listener started and the download command sent; then, on the
// listener thread, the device's read request, the image served, the flash
// wait, the status read back and the verdict, where the run ends.
#include "app/flow.h"

#include <stdio.h>

#include "app/startup.h"
#include "app/uploading_dialog.h"
#include "app/verification.h"
#include "app/wizard_dialogs.h"
#include "base/device.h"
#include "base/ending.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "recovery/recovery.h"
#include "resources/resource.h"
#include "tftp/listener.h"
#include "tftp/transfer.h"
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
  uint16_t port = start_tftp_listener(
      settings.local_address,
      settings.mode == Recover ? kRecoveryGroup : nullptr, finish_run);

  if (settings.mode == Upgrade) {
    char path[128];
    format_download_path(path, sizeof path, port);
    read_device_page(path);  // its outcome changes nothing: the listener waits
  } else {
    send_download_command(port);
  }
  idle_for_ever();
}

DWORD WINAPI finish_run(LPVOID listener_record) {
  TftpListener* listener = (TftpListener*)listener_record;
  ReadRequest request = wait_for_read_request(listener);

  UploadingDialog uploading;
  TransferProgress progress = uploading_progress(&uploading);
  TransferResult sent = serve_image(listener, request, &progress);

  // Every block went out at least once (TransferAllSent): the last ACK may
  // be what was lost, and the device may be flashing the whole image. The
  // status read after the flash wait decides, on a stricter rule.
  trace_flash_wait_begins(sent);
  wait_for_flash(uploading.dialog);
  uint32_t wait_ended_ms = timeGetTime();
  trace("Flash wait over\n");
  DestroyWindow(uploading.dialog);

  VerificationResult verdict =
      verify_upgrade(sent, listener->local_address, request, wait_ended_ms);
  end_run(show_verdict(verdict));
}
