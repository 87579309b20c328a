// Recovery mode: the multicast datagram exchange with a device waiting in
// its recovery loader, and the discovery run behind the connecting dialog.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// ---- datagrams (recovery/exchange.cpp) --------------------------------------

enum {
  kRecoveryRequestSize = 160,
  kRecoveryReplySize = 100,
  kRecoveryDevicePort = 4810,  // requests go to this port of the group
  kRecoveryLocalPort = 4811,  // the recovery socket's port; replies arrive here
};

// Request kinds (byte 0 of a request).
enum { kRecoveryDiscover = 0, kRecoveryDownload = 2 };

// Request layout, big-endian numbers; every other byte is zero:
//   0 kind, 4..7 tag "RECM" (written by recovery_exchange), 8..27 serial
//   number, 28..29 TFTP port, 32..159 file name (texts zero-padded).
enum {
  kRequestKindOffset = 0,
  kRequestTagOffset = 4,
  kRequestSerialOffset = 8,
  kRequestSerialSize = 20,
  kRequestPortOffset = 28,
  kRequestFileNameOffset = 32,
  kRequestFileNameSize = 128,
};
struct RecoveryRequest {
  unsigned char bytes[kRecoveryRequestSize];
};

// Reply layout: 8..27 serial number, 28..47 product name, 48..53 MAC
// address (raw), 54..73 software version, 74..93 hardware version, 94..97
// device address (network order). Bytes 0..7 and 98..99 are not read. A
// text ends at its first zero byte or at the end of its field.
enum {
  kReplyTextSize = 20,
  kReplySerialOffset = 8,
  kReplyProductOffset = 28,
  kReplyMacOffset = 48,
  kReplyMacSize = 6,
  kReplySoftwareOffset = 54,
  kReplyHardwareOffset = 74,
  kReplyAddressOffset = 94,
};
struct RecoveryReply {
  unsigned char bytes[kRecoveryReplySize];
};

// Fills `request` for one kind: zero bytes, the kind, the serial number (up
// to its first zero byte, at most 20 bytes), the port (download only,
// big-endian) and the file name (up to its first zero byte, at most 128
// bytes; null for none). The tag stays zero.
void build_recovery_request(RecoveryRequest* request, int kind,
                            const char* serial_number, uint16_t tftp_port,
                            const char* file_name);

// One request/reply exchange on the recovery socket: five sends of the
// request (with the tag in a private copy; `request` is not changed), each
// followed by up to five polls 500 ms apart. Returns 1 as soon as a
// datagram of exactly 100 bytes arrives on port 4811 (then in `reply`), 0
// after five attempts without one or when the socket cannot be set up.
// destination: host order, 0 for the group 234.4.8.10. local_address: host
// order; used only by the exchange that creates the socket (bind address
// and group interface). Two exchanges must never run at the same time.
int recovery_exchange(uint32_t destination, const RecoveryRequest* request,
                      RecoveryReply* reply, uint32_t local_address);

// The same exchange on another local address than the one the user chose:
// the recovery socket (if any) is closed and made anew on local_address,
// and nothing is shown: a set-up that fails, or a send that fails, ends the
// exchange with 0 (and a trace). On 1 the socket stays, bound to
// local_address, for the exchanges that follow.
int recovery_exchange_quietly(uint32_t destination,
                              const RecoveryRequest* request,
                              RecoveryReply* reply, uint32_t local_address);

// True while a recovery socket exists (after an exchange that got no reply,
// it tells an unanswered exchange from a set-up that failed).
bool recovery_socket_open(void);

// Closes the recovery socket if one is open.
void close_recovery_socket(void);

// ---- discovery run (recovery/discovery.cpp) ---------------------------------

// The one reply buffer of the run: both exchanges receive into it; only
// apply_recovery_reply reads it.
extern RecoveryReply recovery_reply;

// Writes 2 * count upper-case hexadecimal digits of `bytes` and a zero
// byte into text (which holds at least 2 * count + 1 bytes).
void mac_to_hex(const unsigned char* bytes, char* text, int count);

// Copies the discovery reply into device_info and settings.device_address.
void apply_recovery_reply(void);

// Multicasts the download command naming the TFTP port and file name.
void send_download_command(uint16_t tftp_port);

// The procedure of the connecting dialog 105 while it runs the discovery:
// the dialog shared set-up, the discovery thread started; IDOK from the
// thread ends the dialog with 1, Cancel (the thread's or the user's) ends
// the run.
INT_PTR CALLBACK discovery_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                       LPARAM lparam);

// Starts the discovery thread for the discovery step's dialog.
void start_discovery(HWND dialog);

// The discovery thread: runs the discovery exchange while the dialog's bar
// moves, then sends the dialog IDOK (reply) or IDCANCEL (none). Returns 1.
DWORD WINAPI discovery_thread(LPVOID dialog);

// Timer callback of the discovery (id 1000, every 100 ms): steps the
// process-wide counter 1..100, then 0, and shows it on the progress bar.
void CALLBACK discovery_tick(HWND window, UINT message, UINT_PTR id,
                             DWORD time);

// True once the discovery has ended without a reply (its IDCANCEL is then
// a failure, not the user's Cancel).
bool discovery_gave_up(void);
