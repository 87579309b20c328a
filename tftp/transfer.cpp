// The TFTP read transfer: the option acknowledgement, then the embedded
// image in 512-byte DATA blocks in lock step, retransmitting on silence
// with an adaptive timeout (RFC 1350 sections 2, 6 and 7, RFC 2347 section
// 3, RFC 2349 sections 2 and 3, RFC 1123 section 4.2.3.2). It is shown
// through its caller's TransferProgress.
#include "tftp/transfer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/ending.h"
#include "base/net.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "tftp/listener.h"
#include "tftp/retransmit.h"

// Silence after which the transfer is given up: well above the device's
// own 5 s timer (which it may wait out once or twice) and a pause to erase
// flash.
enum { kGiveUpMs = 30000 };

// Announced in the OACK; we retransmit on our own timer whatever it says.
static const char kTimeoutSeconds[] = "5";

static int send_packet(SOCKET socket, const unsigned char* packet,
                       uint32_t length, const struct sockaddr_in* destination) {
  return sendto(socket, (const char*)packet, (int)length, 0,
                (const struct sockaddr*)destination, (int)sizeof *destination);
}

// The ACK wait is a blocking receive with a time limit while blocks flow
// (the fewest calls under Wine: docs/wine-costs.md), and a readiness wait
// until the next resend, give-up or message look once the device is
// silent, so that silence costs a wake per message look, not one a
// millisecond. Windows NT 4 and 95 read a receive limit under 500 ms as
// 500 ms: there a resend or Cancel may be that late. The dialog's messages
// are handled at least every kMessageLookMs, the receive's limit too.
static const uint32_t kMessageLookMs = 10;

// Appends text and its terminating NUL at packet[at]; returns the new end.
static uint32_t put_text(unsigned char* packet, uint32_t at, const char* text) {
  size_t length = strlen(text);
  memcpy(packet + at, text, length + 1);
  return at + (uint32_t)length + 1;
}

// RFC 2347 section 3 / RFC 2349: opcode 6, then "tsize" with the image
// size and "timeout" with 5, each name and value NUL-terminated. Both are
// always sent; blocks stay 512 bytes, so blksize is never acknowledged.
int send_oack(SOCKET socket, unsigned char* packet,
              const struct sockaddr_in* destination, uint32_t image_size) {
  char size_text[16];
  snprintf(size_text, sizeof size_text, "%u", (unsigned)image_size);
  put_be16(packet, TftpOptionAck);
  uint32_t end = put_text(packet, 2, "tsize");
  end = put_text(packet, end, size_text);
  end = put_text(packet, end, "timeout");
  end = put_text(packet, end, kTimeoutSeconds);
  return send_packet(socket, packet, end, destination);
}

// RFC 1350 section 5: opcode 3, the 16-bit block number, 0 to 512 bytes.
int send_data_block(SOCKET socket, unsigned char* packet,
                    const unsigned char* bytes, uint32_t length,
                    uint32_t block_counter,
                    const struct sockaddr_in* destination) {
  if (length > kTftpBlockSize) length = kTftpBlockSize;
  put_be16(packet, TftpData);
  put_be16(packet + 2, block_counter & 0xffff);
  if (length) memcpy(packet + 4, bytes, length);
  return send_packet(socket, packet, 4 + length, destination);
}

void fill_tftp_session(TftpSession* session, SOCKET socket,
                       uint32_t multicast_group, uint32_t local_address,
                       uint16_t local_port, uint32_t device_address,
                       uint16_t device_port, const char* file_name,
                       uint32_t image_size) {
  session->socket = socket;
  session->local_address = local_address;
  session->local_port = local_port;
  session->device_address = device_address;
  session->device_port = device_port;
  session->multicast_group = multicast_group;
  copy_text(session->file_name, sizeof session->file_name, file_name);
  session->block_counter = 0;
  session->bytes_acknowledged = 0;
  session->image_size = image_size;
  // An image that fills its last block exactly ends with an empty DATA
  // block, so the client can tell the end (RFC 1350 section 6).
  session->block_count = image_size / kTftpBlockSize + 1;
  session->last_block_length = image_size % kTftpBlockSize;
  session->current_block_length = 0;
}

static const unsigned char* block_data(const TftpSession* session,
                                       const unsigned char* image) {
  return image + (size_t)kTftpBlockSize * (session->block_counter - 1);
}

// The packet the device is waiting for: the OACK until ACK 0, then the
// DATA block of the counter.
static void resend_current(TftpSession* session, const unsigned char* image,
                           const struct sockaddr_in* destination) {
  if (session->block_counter == 0) {
    trace("ReSend option ack\n");
    send_oack(session->socket, session->packet, destination,
              session->image_size);
  } else {
    trace("ReSend block %d\n", (int)session->block_counter);
    send_data_block(session->socket, session->packet,
                    block_data(session, image), session->current_block_length,
                    session->block_counter, destination);
  }
}

// The ACK of the block last sent: progress, then the next block. True
// when that ACK was the last block's.
static bool take_ack(TftpSession* session, const unsigned char* image,
                     const struct sockaddr_in* destination) {
  session->block_counter += 1;
  session->bytes_acknowledged += (int32_t)session->current_block_length;
  bool last = session->block_counter > session->block_count;
  TransferProgress* progress = session->progress;
  if (progress && progress->acknowledged)
    progress->acknowledged(progress->context, session->block_counter,
                           session->bytes_acknowledged, session->image_size,
                           last);

  if (last) {
    trace("All blocks ack'd\n");
    closesocket(session->socket);
    return true;
  }
  session->current_block_length = session->block_counter == session->block_count
                                      ? session->last_block_length
                                      : (uint32_t)kTftpBlockSize;
  send_data_block(session->socket, session->packet, block_data(session, image),
                  session->current_block_length, session->block_counter,
                  destination);
  // The first and the last block; a resend is traced by resend_current.
  if (session->block_counter == 1 ||
      session->block_counter == session->block_count)
    trace("Send block %d (%d)\n", (int)session->block_counter,
          (int)session->current_block_length);
  return false;
}

TransferVerdict judge_transfer_datagram(const TftpSession* session,
                                        const unsigned char* bytes, int length,
                                        uint32_t sender_address,
                                        uint16_t sender_port) {
  if (length <= 0) return VerdictNothing;
  if (sender_address != session->device_address ||
      sender_port != session->device_port)
    return VerdictForeign;
  if (length < 2) return VerdictOther;
  uint16_t opcode = get_be16(bytes);
  // RFC 1350 section 5: an ERROR is opcode, 16-bit code and a text; one
  // too short for its code is not taken for one.
  if (opcode == TftpError) return length >= 4 ? VerdictError : VerdictOther;
  // An ACK is 4 bytes; a shorter one would have its block number read from
  // the packet sent last.
  if (opcode != TftpAck || length < 4) return VerdictOther;
  // The 16-bit number is compared with the whole counter: the image is
  // held to 65,535 blocks.
  return get_be16(bytes + 2) == session->block_counter ? VerdictAckAccepted
                                                       : VerdictAckStale;
}

void read_error_packet(const unsigned char* bytes, int length, uint16_t* code,
                       char* text, size_t text_size) {
  *code = length >= 4 ? get_be16(bytes + 2) : 0;
  size_t out = 0;
  // The text runs to its NUL or the datagram's end; anything but printable
  // ASCII is shown as '?', so that a trace line stays one line.
  for (int i = 4; i < length && bytes[i] != '\0' && out + 1 < text_size; ++i)
    text[out++] = bytes[i] >= 0x20 && bytes[i] < 0x7f ? (char)bytes[i] : '?';
  if (text_size) text[out] = '\0';
}

// RFC 1350 section 7: ERROR code 0 ("not defined") with our reason, so
// that the device stops waiting for a block that will not come.
static void send_error(TftpSession* session,
                       const struct sockaddr_in* destination,
                       const char* text) {
  put_be16(session->packet, TftpError);
  put_be16(session->packet + 2, 0);
  uint32_t end = put_text(session->packet, 4, text);
  send_packet(session->socket, session->packet, end, destination);
}

// ---- the transfer loop -----------------------------------------------------

// A blocking socket bounded by the receive time limit, or, where the
// Winsock has no receive timeouts (Windows Sockets 1.1 lists the option as
// unsupported), a non-blocking one. True for the first.
static bool set_up_receive(SOCKET socket) {
  u_long non_blocking = 0;
  DWORD limit = kMessageLookMs;
  bool timed = ioctlsocket(socket, FIONBIO, &non_blocking) == 0 &&
               setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit,
                          (int)sizeof limit) == 0;
  if (!timed) {
    non_blocking = 1;
    ioctlsocket(socket, FIONBIO, &non_blocking);
  }
  return timed;
}

// How long a pass may wait for a datagram: until the next resend, the
// give-up or the next look at the dialog's messages, whichever comes first.
static uint32_t pass_limit(const RetransmitTimer* timer, uint32_t last_progress,
                           uint32_t now) {
  uint32_t limit = retransmit_due_in(timer, now);
  uint32_t silent = now - last_progress;
  uint32_t give_up_in = silent >= kGiveUpMs ? 0 : kGiveUpMs - silent;
  if (give_up_in < limit) limit = give_up_in;
  return limit < kMessageLookMs ? limit : kMessageLookMs;
}

// One datagram into the session's buffer, or 0 or less for none. A quiet
// pass waits for readiness up to `limit` ms first and receives only when a
// datagram is there.
static int receive_datagram(TftpSession* session, bool quiet, uint32_t limit,
                            uint32_t* address, uint16_t* port) {
  *address = 0;
  *port = 0;
  if (quiet && wait_readable(session->socket, limit) <= 0) return 0;
  struct sockaddr_in sender;
  int sender_length = (int)sizeof sender;
  // A blocking socket waits up to its limit; nothing by then is an error
  // (WSAETIMEDOUT). On a non-blocking socket nothing pending is an error
  // at once.
  int length =
      recvfrom(session->socket, (char*)session->packet, kTftpPacketSize, 0,
               (struct sockaddr*)&sender, &sender_length);
  if (length > 0) split_sockaddr(&sender, address, port);
  return length;
}

// Where the lock step stands, for the loop's events. Clock readings are in
// milliseconds; their differences stay right across the wrap at 2^32.
struct TransferLoop {
  TftpSession* session;
  const unsigned char* image;
  struct sockaddr_in destination;  // the device, or the group in Recover mode
  RetransmitTimer timer;
  uint32_t started_at;        // the OACK's first copy
  uint32_t last_progress;     // the last accepted ACK (or the OACK)
  uint32_t messages_seen_at;  // the user's input last taken
};

// The socket set up for the ACK waits, and the OACK sent.
static void start_transfer(TransferLoop* loop, TftpSession* session,
                           const unsigned char* image) {
  loop->session = session;
  loop->image = image;
  set_up_receive(session->socket);
  // In Recover mode the device listens on the group; its ACKs still come
  // from its own address.
  make_sockaddr(session->multicast_group ? session->multicast_group
                                         : session->device_address,
                session->device_port, &loop->destination);
  TransferProgress* progress = session->progress;
  if (progress && progress->started)
    progress->started(progress->context, session->block_count);
  trace("Send option ack (tsize %u, timeout %s)\n",
        (unsigned)session->image_size, kTimeoutSeconds);
  send_oack(session->socket, session->packet, &loop->destination,
            session->image_size);
  loop->started_at = loop->last_progress = timeGetTime();
  retransmit_begin(&loop->timer, loop->last_progress);
  loop->messages_seen_at = loop->last_progress;
}

static void count_copies(TransferLoop* loop) {
  if (loop->timer.copies > loop->session->most_copies)
    loop->session->most_copies = loop->timer.copies;
}

// The ACK of the packet in flight: a round-trip sample, progress, and the
// next block. True when it was the last block's.
static bool on_ack_accepted(TransferLoop* loop) {
  uint32_t now = timeGetTime();
  retransmit_answered(&loop->timer, now);
  count_copies(loop);
  loop->last_progress = now;
  if (take_ack(loop->session, loop->image, &loop->destination)) return true;
  retransmit_new_packet(&loop->timer, now);
  return false;
}

// An ERROR from the device ends the transfer; it is not answered (RFC 1350
// section 7).
static TransferResult on_error_packet(TransferLoop* loop, int length) {
  uint16_t code;
  char text[128];
  read_error_packet(loop->session->packet, length, &code, text, sizeof text);
  trace("TFTP Rx Error %u: %s; upgrade failed (at block %u of %u)\n",
        (unsigned)code, text, (unsigned)loop->session->block_counter,
        (unsigned)loop->session->block_count);
  closesocket(loop->session->socket);
  return TransferIncomplete;
}

// Datagrams from other senders described in the log, at most: a host that
// floods the port cannot flood the log; the rest are counted for the
// summary.
enum { kForeignDescribed = 20 };

static void on_foreign(TransferLoop* loop, uint32_t address, uint16_t port) {
  if (++loop->session->foreign > kForeignDescribed) return;
  char dotted[16];
  trace("Unknown source request in session: %x:%u (%s)", address, port,
        format_address(dotted, sizeof dotted, address));
}

// 30 s without an accepted ACK: an ERROR to the device, and the transfer
// ends as sent whole or not.
static TransferResult give_up(TransferLoop* loop, uint32_t now) {
  TftpSession* session = loop->session;
  bool all_sent = session->block_counter == session->block_count;
  trace(all_sent ? "Timeout for the last ack; every block sent\n"
                 : "Timeout for ack; upgrade failed\n");
  uint32_t silent = now - loop->last_progress;
  char what[32];
  if (session->block_counter == 0)
    snprintf(what, sizeof what, "the option acknowledgement");
  else
    snprintf(what, sizeof what, "block %u", (unsigned)session->block_counter);
  trace("Given up on %s after %u sends of it, %u.%u s after the last "
        "acknowledgement\n",
        what, (unsigned)loop->timer.copies, (unsigned)(silent / 1000),
        (unsigned)(silent % 1000 / 100));
  send_error(session, &loop->destination, "Timeout waiting for ACK");
  closesocket(session->socket);
  return all_sent ? TransferAllSent : TransferIncomplete;
}

// Nothing accepted yet: 30 s since the last progress end the transfer (the
// give-up), and the packet in flight goes out again when its wait is over.
// True, with *result, when the transfer is given up.
static bool on_timeout(TransferLoop* loop, uint32_t now,
                       TransferResult* result) {
  if (now - loop->last_progress >= kGiveUpMs) {
    count_copies(loop);
    *result = give_up(loop, now);
    return true;
  }
  if (retransmit_due_in(&loop->timer, now) == 0) {
    resend_current(loop->session, loop->image, &loop->destination);
    retransmit_resent(&loop->timer, now);
    loop->session->resends += 1;
  }
  return false;
}

// The end of every pass, whatever it received: room for the user's input
// when due (at once after an empty receive, else every kMessageLookMs).
static void end_pass(TransferLoop* loop, bool received_nothing) {
  uint32_t now = timeGetTime();
  bool take_input =
      received_nothing || now - loop->messages_seen_at >= kMessageLookMs;
  if (take_input) loop->messages_seen_at = now;
  TransferProgress* progress = loop->session->progress;
  if (progress && progress->pass_ended)
    progress->pass_ended(progress->context, take_input);
}

// The line the log keeps of every transfer, however it ended.
static TransferResult trace_summary(const TransferLoop* loop,
                                    TransferResult result) {
  const TftpSession* session = loop->session;
  uint32_t took = timeGetTime() - loop->started_at;
  // The counter names the block in flight, one past the last when done.
  uint32_t acknowledged =
      session->block_counter == 0 ? 0 : session->block_counter - 1;
  trace(
      "Transfer summary: %u of %u blocks acknowledged in %u.%03u s, %u "
      "resends in all, at most %u sends of one packet, %u datagrams from "
      "other senders\n",
      (unsigned)acknowledged, (unsigned)session->block_count,
      (unsigned)(took / 1000), (unsigned)(took % 1000),
      (unsigned)session->resends, (unsigned)session->most_copies,
      (unsigned)session->foreign);
  return result;
}

TransferResult transfer_image(TftpSession* session,
                              const unsigned char* image) {
  TransferLoop loop;
  start_transfer(&loop, session, image);
  // The last receive found nothing: wait for readiness, not in the receive.
  bool quiet = false;
  for (;;) {
    uint32_t limit = pass_limit(&loop.timer, loop.last_progress, timeGetTime());
    uint32_t address;
    uint16_t port;
    // A resend or the give-up due within the receive's own limit is not
    // left to it.
    int length = receive_datagram(session, quiet || limit < kMessageLookMs,
                                  limit, &address, &port);
    quiet = length <= 0;
    switch (judge_transfer_datagram(session, session->packet, length, address,
                                    port)) {
      case VerdictAckAccepted:
        if (on_ack_accepted(&loop))
          return trace_summary(&loop, TransferComplete);
        break;
      case VerdictError:
        return trace_summary(&loop, on_error_packet(&loop, length));
      case VerdictForeign:
        on_foreign(&loop, address, port);
        break;
      case VerdictAckStale:
      case VerdictOther:
      case VerdictNothing:
        // A duplicate or stray ACK is not answered and leaves the timers
        // alone: answering it would start the "Sorcerer's Apprentice"
        // storm of duplicate blocks (RFC 1123 section 4.2.3.1).
        break;
    }
    end_pass(&loop, quiet);
    TransferResult result;
    if (on_timeout(&loop, timeGetTime(), &result))
      return trace_summary(&loop, result);
  }
}

TransferResult serve_image(const TftpListener* listener,
                           const ReadRequest& request,
                           TransferProgress* progress) {
  TftpSession* session = (TftpSession*)calloc(1, sizeof(TftpSession));
  if (!session) fail_run("Upgrade Failed: Can't malloc for TFTP session");
  fill_tftp_session(session, listener->socket, listener->multicast_group,
                    listener->local_address, listener->port, request.address,
                    request.port, request.file_name, firmware.size);
  session->progress = progress;
  trace("++++size %d, %d, %d\n", (int)session->image_size,
        (int)session->last_block_length, (int)session->block_count);
  TransferResult result = transfer_image(session, firmware.bytes);
  free(session);
  return result;
}
