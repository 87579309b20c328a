// The discovery run of Recover mode: the thread that multicasts the
// discovery request behind the connecting dialog while a timer moves its
// bar, the copy of the device's reply into what the confirmation dialog
// shows, and the download command sent once the TFTP listener is up.
#include <atomic>

#include "app/platform/platform.h"
#include "base/connecting_dialog.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "recovery/recovery.h"
#include "resources/resource.h"

RecoveryReply recovery_reply;

namespace {

const UINT_PTR kDiscoveryTimerId = 1000;
const UINT kDiscoveryTimerMs = 100;
// The bar counts 1 to 100 and starts again from 0.
const int kBarTop = 100;

// Touched only by the timer callback, on the dialog's thread. One
// discovery per process, so it is never reset.
int32_t discovery_ticks = 0;

// Set by the discovery thread before its IDCANCEL, read by the dialog's
// thread in the Cancel handler (which the user's Cancel may also reach at
// the same moment).
std::atomic<bool> gave_up{false};

// Whether the discovery asks on this listed address after the chosen one:
// not the chosen address again, not one listed twice, and not a loopback
// address (127.0.0.0/8), which reaches no device on a network.
bool worth_asking_on(int index, uint32_t chosen) {
  uint32_t address = settings.local_addresses[index];
  if (address == chosen || (address >> 24) == 127) return false;
  for (int i = 0; i < index; ++i)
    if (settings.local_addresses[i] == address) return false;
  return true;
}

const char* adapter_of(uint32_t address) {
  for (int i = 0; i < local_address_count(); ++i)
    if (settings.local_addresses[i] == address)
      return settings.local_adapters[i];
  return "";
}

void trace_asking_on(uint32_t address) {
  char text[16];
  trace("recovery: asking for the loader on %s (adapter \"%s\")\n",
        format_address(text, sizeof text, address), adapter_of(address));
}

// When no loader answered on the chosen address: the same discovery on
// each other listed address in list order, one after the other (the one
// recovery socket, on port 4811, moves from address to address; under
// Wine two sockets on that port would clash). The first address that gets
// the reply becomes the run's local address: the TFTP listener and the
// download command use it. Runs on the discovery thread, which hands the
// settings over with its IDOK.
int ask_on_other_addresses(const RecoveryRequest* request) {
  uint32_t chosen = settings.local_address;
  for (int i = 0; i < local_address_count(); ++i) {
    if (!worth_asking_on(i, chosen)) continue;
    uint32_t address = settings.local_addresses[i];
    trace_asking_on(address);
    if (recovery_exchange_quietly(0, request, &recovery_reply, address)) {
      settings.local_address = address;
      return 1;
    }
  }
  return 0;
}

// A reply text field: up to its first zero byte, at most 20 bytes.
void copy_reply_text(char* out, size_t size, int offset) {
  copy_text_n(out, size, (const char*)recovery_reply.bytes + offset,
              kReplyTextSize);
}

}  // namespace

void mac_to_hex(const unsigned char* bytes, char* text, int count) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < count; i++) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  text[2 * (count > 0 ? count : 0)] = '\0';
}

void CALLBACK discovery_tick(HWND window, UINT, UINT_PTR, DWORD) {
  discovery_ticks++;
  if (discovery_ticks > kBarTop) discovery_ticks = 0;
  SendDlgItemMessageA(window, IDC_PROGRESS, PBM_SETPOS, (WPARAM)discovery_ticks,
                      0);
}

DWORD WINAPI discovery_thread(LPVOID argument) {
  HWND dialog = (HWND)argument;
  RecoveryRequest request;
  build_recovery_request(&request, kRecoveryDiscover, settings.serial_number, 0,
                         nullptr);
  SetTimer(dialog, kDiscoveryTimerId, kDiscoveryTimerMs, discovery_tick);
  trace_asking_on(settings.local_address);
  int ok =
      recovery_exchange(0, &request, &recovery_reply, settings.local_address);
  // A set-up that failed on the chosen address has shown why; only five
  // unanswered attempts send the discovery to the other cards.
  if (!ok && recovery_socket_open()) ok = ask_on_other_addresses(&request);
  KillTimer(dialog, kDiscoveryTimerId);
  if (ok) {
    char text[16];
    trace("recovery: the loader answered on %s\n",
          format_address(text, sizeof text, settings.local_address));
  }
  trace("recovery: discovery %s\n", ok ? "answered" : "gave up");
  if (!ok) gave_up = true;
  // Returns once the dialog's thread has handled it; after IDCANCEL the
  // handler ends the process.
  SendMessageA(dialog, WM_COMMAND, ok ? IDOK : IDCANCEL, 0);
  return 1;
}

void start_discovery(HWND dialog) {
  HANDLE thread =
      CreateThread(nullptr, 0, discovery_thread, dialog, 0, nullptr);
  if (thread == nullptr) trace("recovery: discovery thread not started\n");
}

bool discovery_gave_up(void) { return gave_up; }

// The discovery's own IDCANCEL (no reply) is a failure; the user's Cancel
// is the user's.
static const char* discovery_own_cancel(void) {
  return discovery_gave_up() ? "no loader answered" : nullptr;
}

INT_PTR CALLBACK discovery_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                       LPARAM lparam) {
  static const ConnectingDialogUse kDiscovery = {
      start_discovery, discovery_own_cancel, "the loader answered"};
  return handle_connecting_dialog(dialog, message, wparam, lparam, kDiscovery);
}

void apply_recovery_reply(void) {
  const unsigned char* b = recovery_reply.bytes;
  copy_reply_text(device_info.product_name, sizeof device_info.product_name,
                  kReplyProductOffset);
  mac_to_hex(b + kReplyMacOffset, device_info.mac_address, kReplyMacSize);
  copy_reply_text(device_info.software_version,
                  sizeof device_info.software_version, kReplySoftwareOffset);
  copy_reply_text(device_info.hardware_version,
                  sizeof device_info.hardware_version, kReplyHardwareOffset);
  // The device's own report; the typed serial number stays in settings
  // and goes into the download command.
  copy_reply_text(device_info.serial_number, sizeof device_info.serial_number,
                  kReplySerialOffset);
  settings.device_address = (uint32_t)b[kReplyAddressOffset] << 24 |
                            (uint32_t)b[kReplyAddressOffset + 1] << 16 |
                            (uint32_t)b[kReplyAddressOffset + 2] << 8 |
                            (uint32_t)b[kReplyAddressOffset + 3];
  char address_text[16];
  trace(
      "recovery: reply: serial \"%s\", product \"%s\", MAC %s, software "
      "\"%s\", hardware \"%s\", device address %s\n",
      device_info.serial_number, device_info.product_name,
      device_info.mac_address, device_info.software_version,
      device_info.hardware_version,
      format_address(address_text, sizeof address_text,
                     settings.device_address));
}

void send_download_command(uint16_t tftp_port) {
  RecoveryRequest command;
  build_recovery_request(&command, kRecoveryDownload, settings.serial_number,
                         tftp_port, settings.tftp_file_name);
  // Whatever arrives in the reply buffer now is never read: the listener
  // waits for the device's read request either way.
  recovery_exchange(0, &command, &recovery_reply, settings.local_address);
}
