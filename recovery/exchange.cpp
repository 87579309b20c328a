// The recovery datagram exchange: the one process-wide UDP socket on port
// 4811, joined to the group 234.4.8.10 on the chosen local interface, and
// the request/reply schedule that finds and commands a device waiting in
// its recovery loader.
#include <stdio.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/device.h"
#include "base/ending.h"
#include "base/net.h"
#include "base/text.h"
#include "base/trace.h"
#include "recovery/recovery.h"

namespace {

const int kAttempts = 5;
const int kPollsPerAttempt = 5;
const DWORD kPollPauseMs = 500;
const int kAddressRecordSize = 16;

// "None" until the first exchange creates it; no lock: exchanges never
// overlap (the discovery thread's ends before the main thread's begins).
SOCKET recovery_socket = INVALID_SOCKET;
struct sockaddr_in destination_record;
struct sockaddr_in sender_record;

uint32_t group_address(void) { return ntohl(inet_addr(kRecoveryGroup)); }

// Ends a failed set-up: the socket goes, then the box with the error code
// taken right after the failed call (the box only when the user is told).
void abandon_setup(const char* format, int code, bool tell_user) {
  if (recovery_socket != INVALID_SOCKET) {
    closesocket(recovery_socket);
    recovery_socket = INVALID_SOCKET;
  }
  char text[96];
  snprintf(text, sizeof text, format, code);
  trace("recovery: %s\n", text);
  if (tell_user) show_message_box(nullptr, text, "Error", MB_OK);
}

// Creates the recovery socket: non-blocking, bound to local_address:4811,
// joined to the group on that interface. Returns false (socket "none")
// after tracing why not, and showing it when tell_user.
bool set_up_socket(uint32_t local_address, bool tell_user) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    abandon_setup("Allocating socket failed! Error: %d", WSAGetLastError(),
                  tell_user);
    return false;
  }
  recovery_socket = s;

  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    abandon_setup("Set socket Non-blocking failed! Error: %d",
                  WSAGetLastError(), tell_user);
    return false;
  }

  struct sockaddr_in local;
  make_sockaddr(local_address, kRecoveryLocalPort, &local);
  if (bind(s, (const struct sockaddr*)&local, kAddressRecordSize) ==
      SOCKET_ERROR) {
    abandon_setup("Binding socket failed! Error: %d", WSAGetLastError(),
                  tell_user);
    return false;
  }

  if (join_multicast_group(s, kRecoveryGroup, local_address, nullptr) ==
      SOCKET_ERROR) {
    abandon_setup("setsockopt failed! Error: %d", WSAGetLastError(), tell_user);
    return false;
  }
  char address_text[16];
  trace("recovery: socket on %s:%d\n",
        format_address(address_text, sizeof address_text, local_address),
        kRecoveryLocalPort);
  return true;
}

void put_field_text(unsigned char* field, size_t size, const char* text) {
  if (text == nullptr) return;
  for (size_t i = 0; i < size && text[i] != '\0'; i++) {
    field[i] = (unsigned char)text[i];
  }
}

}  // namespace

void build_recovery_request(RecoveryRequest* request, int kind,
                            const char* serial_number, uint16_t tftp_port,
                            const char* file_name) {
  memset(request->bytes, 0, sizeof request->bytes);
  request->bytes[kRequestKindOffset] = (unsigned char)kind;
  put_field_text(request->bytes + kRequestSerialOffset, kRequestSerialSize,
                 serial_number);
  request->bytes[kRequestPortOffset] = (unsigned char)(tftp_port >> 8);
  request->bytes[kRequestPortOffset + 1] = (unsigned char)(tftp_port & 0xff);
  put_field_text(request->bytes + kRequestFileNameOffset, kRequestFileNameSize,
                 file_name);
}

namespace {

// Datagrams of another size than the reply's that are each traced; the
// rest are only counted, so that a host flooding the port cannot flood
// the log.
const int kOtherDatagramsTraced = 3;

// What the request asks, for the log: where it goes, its kind, the serial
// number and, for the download command, the port and file name.
void trace_request(const RecoveryRequest* request, uint32_t destination) {
  const unsigned char* b = request->bytes;
  char to[16], serial[kRequestSerialSize + 1], name[kRequestFileNameSize + 1];
  format_address(to, sizeof to,
                 destination != 0 ? destination : group_address());
  copy_text_n(serial, sizeof serial, (const char*)b + kRequestSerialOffset,
              kRequestSerialSize);
  if (b[kRequestKindOffset] == kRecoveryDownload) {
    copy_text_n(name, sizeof name, (const char*)b + kRequestFileNameOffset,
                kRequestFileNameSize);
    trace(
        "recovery: download command to %s:%d from port %d: serial \"%s\", "
        "TFTP port %u, file \"%s\"\n",
        to, kRecoveryDevicePort, kRecoveryLocalPort, serial,
        (unsigned)(b[kRequestPortOffset] << 8 | b[kRequestPortOffset + 1]),
        name);
  } else {
    trace(
        "recovery: discovery request to %s:%d from port %d: serial "
        "\"%s\"\n",
        to, kRecoveryDevicePort, kRecoveryLocalPort, serial);
  }
}

// The five attempts on the recovery socket. A send that fails shows its box
// and the next attempt follows; on an address the user did not choose
// (quiet) it ends the exchange instead, without a box.
int run_attempts(uint32_t destination, const RecoveryRequest* request,
                 RecoveryReply* reply, bool quiet) {
  trace_request(request, destination);
  int other_datagrams = 0;
  int requests_sent = 0;
  unsigned char message[kRecoveryRequestSize];
  memcpy(message, request->bytes, sizeof message);
  message[kRequestTagOffset] = 'R';
  message[kRequestTagOffset + 1] = 'E';
  message[kRequestTagOffset + 2] = 'C';
  message[kRequestTagOffset + 3] = 'M';

  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    make_sockaddr(destination != 0 ? destination : group_address(),
                  kRecoveryDevicePort, &destination_record);
    int sent =
        sendto(recovery_socket, (const char*)message, (int)sizeof message, 0,
               (const struct sockaddr*)&destination_record, kAddressRecordSize);
    if (sent != kRecoveryRequestSize) {
      trace("recovery: send %d failed (%d)\n", attempt, WSAGetLastError());
      if (quiet) return 0;
      show_message_box(nullptr, "Sending error", "error", MB_OK);
      continue;
    }
    ++requests_sent;
    trace("recovery: request %d sent (kind %d)\n", attempt, message[0]);
    for (int poll = 0; poll < kPollsPerAttempt; poll++) {
      Sleep(kPollPauseMs);
      int from_length = kAddressRecordSize;
      int got =
          recvfrom(recovery_socket, (char*)reply->bytes, kRecoveryReplySize, 0,
                   (struct sockaddr*)&sender_record, &from_length);
      char from[16];
      format_address(from, sizeof from, ntohl(sender_record.sin_addr.s_addr));
      if (got == kRecoveryReplySize) {
        trace("recovery: reply on attempt %d from %s:%u\n", attempt, from,
              (unsigned)ntohs(sender_record.sin_port));
        return 1;
      }
      if (got != SOCKET_ERROR) {
        if (++other_datagrams <= kOtherDatagramsTraced)
          trace("recovery: ignored a %d-byte datagram from %s:%u\n", got, from,
                (unsigned)ntohs(sender_record.sin_port));
      } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
        trace("recovery: receive error %d\n", WSAGetLastError());
      }
    }
  }
  trace(
      "recovery: no reply: %d requests sent, %d datagrams of other sizes "
      "seen\n",
      requests_sent, other_datagrams);
  return 0;
}

}  // namespace

int recovery_exchange(uint32_t destination, const RecoveryRequest* request,
                      RecoveryReply* reply, uint32_t local_address) {
  if (recovery_socket == INVALID_SOCKET &&
      !set_up_socket(local_address, true)) {
    return 0;
  }
  return run_attempts(destination, request, reply, false);
}

int recovery_exchange_quietly(uint32_t destination,
                              const RecoveryRequest* request,
                              RecoveryReply* reply, uint32_t local_address) {
  close_recovery_socket();
  if (!set_up_socket(local_address, false)) return 0;
  return run_attempts(destination, request, reply, true);
}

bool recovery_socket_open(void) { return recovery_socket != INVALID_SOCKET; }

void close_recovery_socket(void) {
  if (recovery_socket == INVALID_SOCKET) return;
  shutdown(recovery_socket, SD_RECEIVE);
  closesocket(recovery_socket);
  recovery_socket = INVALID_SOCKET;
}
