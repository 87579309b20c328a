// The TFTP listener: the UDP socket on the first free port from 69, the
// waiting dialog 114, and the wait for the device's read request (RFC 1350
// section 4: a transfer starts with an RRQ to the server's port).
#include "tftp/listener.h"

#include <stdlib.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/ending.h"
#include "base/messages.h"
#include "base/net.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "resources/resource.h"

const char kWaitingHelpText[] =
    "Firmware upload will begin when the ORVA is idle, where the ORVA will "
    "request to download the firmware from this PC using TFTP at the first "
    "available UDP port starting at port number 69.\r\n\r\nIf firmware "
    "download does not start, please check that you have done the "
    "following: a) Hangup properly all the phones attached to the ORVA, b) "
    "Disable any firewall software (such as Internet Connection Firewall) on "
    "this PC, and c) Make sure that this PC and the ORVA are on the same LAN "
    "subnet; it will not work for example if this PC is behind a router "
    "while the ORVA is in front of it.";

enum { kFirstPort = 69, kPortAttempts = 100 };

INT_PTR CALLBACK cancel_only_dialog_proc(HWND dialog, UINT message,
                                         WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    centre_on_screen(dialog);
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) {
    trace_dialog_end(dialog, wparam, lparam);
    DestroyWindow(dialog);
    abort_run();
  }
  return FALSE;
}

// Port walk: the first of 69..168 that binds on the local address.
// Returns 0 when none does.
static uint16_t bind_first_free_port(SOCKET s, uint32_t local_address) {
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    uint16_t port = (uint16_t)(kFirstPort + attempt);
    struct sockaddr_in address;
    make_sockaddr(local_address, port, &address);
    if (bind(s, (const struct sockaddr*)&address, sizeof address) == 0)
      return port;
  }
  return 0;
}

// Joins the group on the local interface only; a failure ends the run.
static uint32_t join_group(SOCKET s, uint32_t local_address,
                           const char* group) {
  uint32_t group_address;
  if (join_multicast_group(s, group, local_address, &group_address) ==
      SOCKET_ERROR) {
    show_message_box(nullptr, "setsockopt", "Error", MB_OK);
    closesocket(s);
    end_run(ExitFailure);
  }
  return group_address;
}

uint16_t start_tftp_listener(uint32_t local_address, const char* group,
                             LPTHREAD_START_ROUTINE run) {
  TftpListener* listener = (TftpListener*)calloc(1, sizeof(TftpListener));
  if (!listener) fail_run("Upgrade Failed: Can't malloc for TFTP listener");

  listener->socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (listener->socket == INVALID_SOCKET)
    fail_run("Upgrade Failed: Can't create TFTP listener socket");

  uint16_t port = bind_first_free_port(listener->socket, local_address);
  if (port == 0) fail_run("Upgrade Failed: Can't bind TFTP listener socket");

  if (group) {
    listener->multicast_group =
        join_group(listener->socket, local_address, group);
  }
  listener->local_address = local_address;
  listener->port = port;
  char address[16];
  trace("TFTP listener on %s:%u%s%s\n",
        format_address(address, sizeof address, local_address), (unsigned)port,
        group ? ", joined to " : "", group ? group : "");
  // Without the thread nobody would answer the device and the run would
  // hang with no dialog on screen.
  if (!CreateThread(nullptr, 0, run, listener, 0, nullptr))
    fail_run("Upgrade Failed: Can't start TFTP listener thread");
  return port;
}

// RFC 1350 section 5: an RRQ is opcode 1, the file name, a zero byte,
// the mode, a zero byte (and, RFC 2347, option pairs). Only the name is
// read; the mode and options change nothing.
static ListenerVerdict check_read_request(const unsigned char* bytes,
                                          int length, uint32_t sender_address,
                                          bool describe) {
  const char* name = (const char*)bytes + 2;
  if (!memchr(name, '\0', (size_t)(length - 2))) {
    if (describe)
      trace("+++ TFTP RRQ without end of file name (%d bytes)\n", length);
    return DatagramIgnored;
  }
  // Only the device the wizard talks to is served: another host naming the
  // file would receive the image and become the address the status page is
  // re-read from, which could fake the success and receive the credentials.
  if (sender_address != settings.device_address) {
    char dotted[16];
    if (describe)
      trace("+++ TFTP RRQ from unexpected address %x (%s)\n", sender_address,
            format_address(dotted, sizeof dotted, sender_address));
    return DatagramIgnored;
  }
  if (strcmp(name, settings.tftp_file_name) != 0) {
    if (describe) trace("+++ Bad TFTP RRQ filename %s\n", name);
    return DatagramIgnored;
  }
  return ReadRequestAccepted;
}

// Appends the text that starts at bytes[*at] (up to its NUL or `length`)
// to out, printable, and steps *at past it and its NUL.
static void append_field(const unsigned char* bytes, int length, int* at,
                         char* out, size_t size, size_t* used) {
  for (; *at < length && bytes[*at] != '\0'; ++*at) {
    unsigned char c = bytes[*at];
    if (*used + 1 < size)
      out[(*used)++] = c >= 0x20 && c < 0x7f ? (char)c : '?';
  }
  ++*at;
  out[*used < size ? *used : size - 1] = '\0';
}

static void append_text(const char* text, char* out, size_t size,
                        size_t* used) {
  *used += copy_text(out + *used, size - *used, text);
}

void describe_read_request(const unsigned char* bytes, int length, char* out,
                           size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  size_t used = 0;
  int at = 2;
  append_text("file \"", out, size, &used);
  append_field(bytes, length, &at, out, size, &used);
  append_text("\", mode ", out, size, &used);
  append_field(bytes, length, &at, out, size, &used);
  if (at >= length) {
    append_text(", no options", out, size, &used);
    return;
  }
  append_text(", options ", out, size, &used);
  for (bool first = true; at < length; first = false) {
    if (!first) append_text(", ", out, size, &used);
    append_field(bytes, length, &at, out, size, &used);
    append_text(" ", out, size, &used);
    append_field(bytes, length, &at, out, size, &used);
  }
}

ListenerVerdict check_listener_datagram(const unsigned char* bytes, int length,
                                        uint32_t sender_address,
                                        bool describe) {
  if (length < 2) {
    if (describe) trace("+++ TFTP datagram too short (%d bytes)\n", length);
    return DatagramIgnored;
  }
  switch (get_be16(bytes)) {
    case TftpReadRequest:
      return check_read_request(bytes, length, sender_address, describe);
    case TftpWriteRequest:
      if (describe) trace("TFTP Rx WRQ?\n");
      break;
    case TftpData:
      if (describe) trace("TFTP Rx Data?\n");
      break;
    case TftpAck:
      if (describe) trace("TFTP Rx ACK?\n");
      break;
    case TftpError:
      if (describe) trace("TFTP Rx Error?\n");
      break;
    default:  // 0, the OACK we send ourselves, and unknown opcodes
      break;
  }
  return DatagramIgnored;
}

static HWND open_waiting_dialog(void) {
  HWND dialog =
      CreateDialogParamA(settings.instance, MAKEINTRESOURCEA(IDD_WAITING),
                         nullptr, cancel_only_dialog_proc, 0);
  ShowWindow(dialog, SW_SHOWNORMAL);
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE, 0,
                      MAKELPARAM(0, kWaitingBarRange));
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, 0, 0);
  SetDlgItemTextA(dialog, IDC_WAITING_TEXT, kWaitingHelpText);
  return dialog;
}

// Each redraw of the themed bar costs a repaint through the window
// system, far more than a pass of the loop: the bar moves only on its
// frames, one step at the first pass at least kWaitingFrameMs after the
// last move, however late that pass is (a pass held up elsewhere does not
// make it jump or catch up).
struct WaitingBar {
  uint32_t position;
  DWORD moved_at;  // timeGetTime() of the last move, or of the dialog's start
};

// Milliseconds until the next move is due, 0 when it is.
static DWORD until_next_move(const WaitingBar* bar) {
  // Unsigned difference: right across the clock's wrap at 2^32.
  DWORD since = timeGetTime() - bar->moved_at;
  return since >= (DWORD)kWaitingFrameMs ? 0 : (DWORD)kWaitingFrameMs - since;
}

static void move_waiting_bar_when_due(HWND dialog, WaitingBar* bar) {
  if (until_next_move(bar) != 0) return;
  bar->moved_at = timeGetTime();
  bar->position = (bar->position + kWaitingBarStep) % kWaitingBarRange;
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, bar->position, 0);
}

// Read requests described in the log, at most: a host that floods the
// port with them cannot flood the log.
enum { kReadRequestsTraced = 20 };

// For the log: who asked for what, and of which listener.
static void trace_read_request(const TftpListener* listener,
                               const unsigned char* bytes, int length,
                               uint32_t address, uint16_t port) {
  static int traced = 0;
  if (traced > kReadRequestsTraced) return;
  if (++traced > kReadRequestsTraced) {
    trace("TFTP read requests: no more are described\n");
    return;
  }
  char from[16], to[16], asked[400];
  describe_read_request(bytes, length, asked, sizeof asked);
  trace("TFTP read request from %s:%u to %s:%u: %s\n",
        format_address(from, sizeof from, address), (unsigned)port,
        format_address(to, sizeof to, listener->local_address),
        (unsigned)listener->port, asked);
}

// Refused datagrams described in the log, at most, while the listener
// waits: a host that floods the port cannot flood the log. The rest are
// counted.
enum { kRefusalsDescribed = 20 };

// One datagram from `sender`: true, with the request, when it is the
// device's read request for the run's file.
static bool take_datagram(TftpListener* listener,
                          const struct sockaddr_in* sender, int length,
                          int* refused, ReadRequest* request) {
  uint32_t address;
  uint16_t port;
  split_sockaddr(sender, &address, &port);
  if (length >= 2 && get_be16(listener->receive_buffer) == TftpReadRequest)
    trace_read_request(listener, listener->receive_buffer, length, address,
                       port);
  if (check_listener_datagram(listener->receive_buffer, length, address,
                              *refused < kRefusalsDescribed) !=
      ReadRequestAccepted) {
    if (++*refused == kRefusalsDescribed)
      trace("TFTP listener: further refused datagrams are only counted\n");
    return false;
  }
  request->address = address;
  request->port = port;
  copy_text(request->file_name, sizeof request->file_name,
            (const char*)listener->receive_buffer + 2);
  return true;
}

ReadRequest wait_for_read_request(TftpListener* listener) {
  HWND dialog = open_waiting_dialog();
  // A datagram posts a message to the dialog, so that one wait covers the
  // socket, the user's input and the bar's next frame; the socket is read
  // without blocking. The transfer sets the mode it wants.
  u_long non_blocking = 1;
  ioctlsocket(listener->socket, FIONBIO, &non_blocking);
  WSAAsyncSelect(listener->socket, dialog, kSocketReadyMessage, FD_READ);

  WaitingBar bar = {0, timeGetTime()};
  ReadRequest request;
  int refused = 0;
  for (;;) {
    // Every pass takes the dialog's messages, the first pass those of the
    // new dialog, and a stream of refused datagrams cannot hold up the
    // user's Cancel or the bar.
    move_waiting_bar_when_due(dialog, &bar);
    pump_dialog_messages(dialog);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, until_next_move(&bar),
                              QS_ALLINPUT);
    struct sockaddr_in sender;
    int sender_length = (int)sizeof sender;
    int length =
        recvfrom(listener->socket, (char*)listener->receive_buffer,
                 kTftpPacketSize, 0, (struct sockaddr*)&sender, &sender_length);
    // Length 0 or less (nothing waiting, an error, an empty datagram): an
    // empty poll.
    if (length > 0 &&
        take_datagram(listener, &sender, length, &refused, &request))
      break;
  }
  if (refused > 0)
    trace("TFTP listener: %d datagrams refused while it waited\n", refused);
  // The transfer waits on the socket itself; its dialog is another.
  WSAAsyncSelect(listener->socket, dialog, 0, 0);
  DestroyWindow(dialog);
  return request;
}
