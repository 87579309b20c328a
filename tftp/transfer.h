// The TFTP read transfer: the session of one run, its packets, and the
// lock-step serving of the image behind the uploading dialog 110.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app/platform/platform.h"

enum { kTftpPacketSize = 1024, kTftpBlockSize = 512 };

// TFTP opcodes, RFC 1350 section 5 and RFC 2347 section 2 (OACK).
enum TftpOpcode {
  TftpReadRequest = 1,
  TftpWriteRequest = 2,
  TftpData = 3,
  TftpAck = 4,
  TftpError = 5,
  TftpOptionAck = 6
};

// One per run, allocated zero-filled by begin_tftp_session and freed by
// finish_upgrade just before the process ends. Only the listener thread
// touches it.
struct TftpSession {
  char file_name[128];
  unsigned char packet[kTftpPacketSize];  // received and built datagrams
  uint32_t local_address;                 // host order
  uint32_t device_address;                // the read request's sender
  uint32_t multicast_group;               // 0 in Upgrade mode
  uint16_t local_port;
  uint16_t device_port;    // the read request's source port
  SOCKET socket;           // the listener's socket
  uint32_t block_counter;  // last DATA block sent = the ACK expected next
  uint32_t image_size;
  uint32_t block_count;  // image_size / 512 + 1
  int32_t bytes_acknowledged;
  uint32_t last_block_length;     // image_size % 512
  uint32_t current_block_length;  // length of the DATA block last sent
  HWND dialog;  // uploading dialog 110, open until the flash wait ends
  uint32_t progress_drawn_at;  // clock (ms) of the last bar and caption update
  uint32_t progress_drawn_block;  // the block counter they showed then
};

// Allocates and fills the session for the embedded image and runs it.
// Never returns.
[[noreturn]] void begin_tftp_session(SOCKET socket, uint32_t multicast_group,
                                     uint32_t local_address,
                                     uint16_t local_port,
                                     uint32_t device_address,
                                     uint16_t device_port,
                                     const char* file_name);

// Fills a zero-filled session as begin_tftp_session does, for an image of
// image_size bytes (the embedded one in the run).
void fill_tftp_session(TftpSession* session, SOCKET socket,
                       uint32_t multicast_group, uint32_t local_address,
                       uint16_t local_port, uint32_t device_address,
                       uint16_t device_port, const char* file_name,
                       uint32_t image_size);

// Shows the uploading dialog 110 with its bar ranged over the blocks.
HWND open_uploading_dialog(uint32_t block_count);

// What one received datagram (length from recvfrom, sender in host order)
// is to the transfer: nothing (length 0 or less), from another address or
// port, the ACK of the block last sent, another ACK, an ERROR from the
// device, or something else from it. Reads only the bytes given.
enum TransferVerdict {
  VerdictNothing,
  VerdictForeign,
  VerdictAckAccepted,
  VerdictAckStale,
  VerdictError,
  VerdictOther
};
TransferVerdict judge_transfer_datagram(const TftpSession* session,
                                        const unsigned char* bytes, int length,
                                        uint32_t sender_address,
                                        uint16_t sender_port);

// The code and text of an ERROR packet of `length` bytes; the text is cut
// to fit and made printable.
void read_error_packet(const unsigned char* bytes, int length, uint16_t* code,
                       char* text, size_t text_size);

// How a transfer ended: every block acknowledged; given up after every
// block had been sent at least once (only the last ACKs missing); given up
// earlier, or ended by an ERROR from the device.
enum TransferResult { TransferComplete, TransferAllSent, TransferIncomplete };

// The transfer: OACK, then DATA blocks in lock step until the last one is
// acknowledged, an ERROR comes from the device, or 30 s pass on the clock
// without an accepted ACK (then an ERROR goes to the device). Serves
// `image` (image_size bytes, as filled); closes the socket at the end.
// session->dialog must be the open uploading dialog.
TransferResult transfer_image(TftpSession* session, const unsigned char* image);

// Dialog 110, the transfer, then finish_upgrade. Never returns.
[[noreturn]] void run_tftp_session(TftpSession* session);

// Build the packet in `packet` (at least 4 + 512 bytes) and send it to
// `destination`; the sendto result.
int send_oack(SOCKET socket, unsigned char* packet,
              const struct sockaddr_in* destination, uint32_t image_size);
int send_data_block(SOCKET socket, unsigned char* packet,
                    const unsigned char* bytes, uint32_t length,
                    uint32_t block_counter,
                    const struct sockaddr_in* destination);
