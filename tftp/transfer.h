// The TFTP read transfer: the session of one run, its packets, and the
// lock-step serving of the image. It shows itself through a
// TransferProgress of its caller's; it knows no dialog.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app/platform/platform.h"
#include "tftp/listener.h"
#include "tftp/packets.h"

// What the transfer tells whoever shows it. Any callback may be null.
struct TransferProgress {
  void* context;
  // Before the option acknowledgement goes out.
  void (*started)(void* context, uint32_t block_count);
  // An acknowledgement accepted: the counter moved on to block_counter
  // (block_count + 1 after the last, then `last`), `bytes` of image_size
  // acknowledged.
  void (*acknowledged)(void* context, uint32_t block_counter, int32_t bytes,
                       uint32_t image_size, bool last);
  // The end of every pass; take_input is true when the loop has room for
  // the user's input now (at once after an empty receive, else every
  // 10 ms).
  void (*pass_ended)(void* context, bool take_input);
};

// One per run, allocated zero-filled by serve_image and freed when the
// transfer has ended. Only the listener thread touches it.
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
  TransferProgress* progress;     // how it is shown (null: not at all)
  // For the summary at the end.
  uint32_t resends;      // copies sent again, the OACK's included
  uint32_t most_copies;  // the most copies one packet needed
  uint32_t foreign;      // datagrams from other addresses or ports
};

// Fills a zero-filled session as serve_image does, for an image of
// image_size bytes (the embedded one in the run).
void fill_tftp_session(TftpSession* session, SOCKET socket,
                       uint32_t multicast_group, uint32_t local_address,
                       uint16_t local_port, uint32_t device_address,
                       uint16_t device_port, const char* file_name,
                       uint32_t image_size);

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

// The embedded image served to the device whose read request the
// listener accepted, over the listener's socket: the session allocated and
// filled, the transfer run behind `progress`, its summary traced, the
// socket closed and the session freed. Returns how the transfer ended.
TransferResult serve_image(const TftpListener* listener,
                           const ReadRequest& request,
                           TransferProgress* progress);

// The transfer: OACK, then DATA blocks in lock step until the last one is
// acknowledged, an ERROR comes from the device, or 30 s pass on the clock
// without an accepted ACK (then an ERROR goes to the device). Serves
// `image` (image_size bytes, as filled) and shows itself through
// session->progress; closes the socket at the end.
TransferResult transfer_image(TftpSession* session, const unsigned char* image);

// Build the packet in `packet` (at least 4 + 512 bytes) and send it to
// `destination`; the sendto result.
int send_oack(SOCKET socket, unsigned char* packet,
              const struct sockaddr_in* destination, uint32_t image_size);
int send_data_block(SOCKET socket, unsigned char* packet,
                    const unsigned char* bytes, uint32_t length,
                    uint32_t block_counter,
                    const struct sockaddr_in* destination);
