// The TFTP read transfer: the option acknowledgement, then the embedded
// image in 512-byte DATA blocks in lock step behind the uploading dialog
// 110, retransmitting on silence with an adaptive timeout (RFC 1350
// sections 2, 6 and 7, RFC 2347 section 3, RFC 2349 sections 2 and 3,
// RFC 1123 section 4.2.3.2).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/ending.h"
#include "base/net.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "resources/resource.h"
#include "tftp/finish.h"
#include "tftp/listener.h"
#include "tftp/transfer.h"

// Retransmission (RFC 1123 section 4.2.3.2): the first resend comes after
// the transfer's tick of 100 ms, or a few times the measured round trip when
// that is longer; each unanswered resend doubles the wait up to 6.4 s, and
// the next ACK of a packet sent once brings it back to the start. All of
// it is measured on the multimedia clock, so that load does not stretch it. The longest wait
// is above the 5 s timeout the OACK announces: a client that answers only
// the first repeat of a block it has acknowledged (atftp does) and restarts
// its own timer on every packet still gets to resend its ACK.
enum {
  kRetransmitStartMs = 100,
  kRetransmitMaxMs = 6400,
  kRoundTripFactor = 3,
  // Silence after which the transfer is given up: well above the device's
  // own 5 s timer (which it may wait out once or twice) and a pause to
  // erase flash.
  kGiveUpMs = 30000
};

// Announced in the OACK; we retransmit on our own timer whatever it says.
static const char kTimeoutSeconds[] = "5";

static int send_packet(SOCKET socket, const unsigned char* packet,
                       uint32_t length, const struct sockaddr_in* destination) {
  return sendto(socket, (const char*)packet, (int)length, 0,
                (const struct sockaddr*)destination, (int)sizeof *destination);
}

// The ACK wait is a blocking receive bounded by the socket's receive
// timeout: the calls of the plainest lock-step server, which under Wine
// cost the fewest round trips to its server (a readiness look there is
// one more trip and sees a datagram only after the server's own poll
// has). The time limit bounds an idle pass, so that the resend timer, the
// give-up and the dialog's messages are looked at every millisecond or so
// while nothing comes. Windows NT 4 and 95 read a receive timeout under
// 500 ms as 500 ms; there an idle pass is that long, and a resend or Cancel
// is at most that late.
static const DWORD kReceiveSliceMs = 1;

// While blocks flow no receive comes back empty; the dialog's messages are
// then handled at least this often, so that Cancel and a repaint wait no
// longer than a person notices.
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

void begin_tftp_session(SOCKET socket, uint32_t multicast_group,
                        uint32_t local_address, uint16_t local_port,
                        uint32_t device_address, uint16_t device_port,
                        const char* file_name) {
  TftpSession* session = (TftpSession*)calloc(1, sizeof(TftpSession));
  if (!session) fail_run("Upgrade Failed: Can't malloc for TFTP session");
  fill_tftp_session(session, socket, multicast_group, local_address, local_port,
                    device_address, device_port, file_name, firmware.size);
  trace("++++size %d, %d, %d\n", (int)session->image_size,
        (int)session->last_block_length, (int)session->block_count);
  run_tftp_session(session);
}

HWND open_uploading_dialog(uint32_t block_count) {
  HWND dialog =
      CreateDialogParamA(settings.instance, MAKEINTRESOURCEA(IDD_UPLOADING),
                         nullptr, cancel_only_dialog_proc, 0);
  ShowWindow(dialog, SW_SHOWNORMAL);
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE, 0,
                      MAKELPARAM(0, block_count & 0xffff));
  return dialog;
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

// The bar and the caption are brought up to date at a human rate: each
// redraw costs a repaint through the window system, far more than a block
// on the wire. The first and the last ACK always draw, and so does an idle
// pass once the interval has passed, so that a stalled transfer shows what
// was acknowledged.
static const uint32_t kProgressDrawMs = 100;

static void draw_progress(TftpSession* session) {
  SendDlgItemMessageA(session->dialog, IDC_PROGRESS, PBM_SETPOS,
                      session->block_counter, 0);
  char caption[128];
  snprintf(caption, sizeof caption, "Uploading Firmware to ORVA@%s %d/%d Bytes",
           settings.device_label, (int)session->bytes_acknowledged,
           (int)session->image_size);
  SetWindowTextA(session->dialog, caption);
  session->progress_drawn_at = timeGetTime();
  session->progress_drawn_block = session->block_counter;
}

// The ACK of the block last sent: progress, then the next block. True
// when that ACK was the last block's.
static bool take_ack(TftpSession* session, const unsigned char* image,
                     const struct sockaddr_in* destination) {
  session->block_counter += 1;
  session->bytes_acknowledged += (int32_t)session->current_block_length;
  bool last = session->block_counter > session->block_count;
  // Unsigned difference: right across the clock's wrap at 2^32.
  if (last || session->block_counter == 1 ||
      timeGetTime() - session->progress_drawn_at >= kProgressDrawMs)
    draw_progress(session);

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

// The round trip is measured only on a packet sent once: the ACK of one
// sent again may answer either copy (Karn's rule, RFC 6298 section 5).
static void note_round_trip(uint32_t* smoothed_ms, bool* have_sample,
                            uint32_t sample_ms) {
  if (sample_ms > kRetransmitMaxMs) sample_ms = kRetransmitMaxMs;
  if (!*have_sample) {
    *smoothed_ms = sample_ms;
    *have_sample = true;
  } else {
    // RFC 6298 section 2: the smoothed round trip, gain 1/8.
    *smoothed_ms = (*smoothed_ms * 7 + sample_ms) / 8;
  }
}

static uint32_t start_wait_ms(uint32_t smoothed_ms) {
  uint32_t wait = smoothed_ms * kRoundTripFactor;
  if (wait < kRetransmitStartMs) wait = kRetransmitStartMs;
  if (wait > kRetransmitMaxMs) wait = kRetransmitMaxMs;
  return wait;
}

TransferResult transfer_image(TftpSession* session,
                              const unsigned char* image) {
  // A Winsock without receive timeouts (Windows Sockets 1.1 lists the
  // option as unsupported) keeps the socket non-blocking, and an idle pass
  // then waits for readiness instead.
  u_long non_blocking = 0;
  DWORD slice = kReceiveSliceMs;
  bool timed_receive =
      ioctlsocket(session->socket, FIONBIO, &non_blocking) == 0 &&
      setsockopt(session->socket, SOL_SOCKET, SO_RCVTIMEO,
                 (const char*)&slice, (int)sizeof slice) == 0;
  if (!timed_receive) {
    non_blocking = 1;
    ioctlsocket(session->socket, FIONBIO, &non_blocking);
  }
  // In Recover mode the device listens on the group; its ACKs still come
  // from its own address.
  struct sockaddr_in destination;
  make_sockaddr(session->multicast_group ? session->multicast_group
                                         : session->device_address,
                session->device_port, &destination);
  trace("Send option ack (tsize %u, timeout %s)\n", (unsigned)session->image_size,
        kTimeoutSeconds);
  send_oack(session->socket, session->packet, &destination,
            session->image_size);

  // Clock readings in milliseconds; differences stay right across the
  // wrap at 2^32.
  uint32_t last_progress = timeGetTime();  // last accepted ACK (or the OACK)
  uint32_t first_sent = last_progress;     // first copy of the current packet
  uint32_t last_sent = last_progress;
  bool sent_again = false;  // the current packet has been resent
  uint32_t smoothed_round_trip = 0;
  bool have_round_trip = false;
  uint32_t wait = kRetransmitStartMs;
  uint32_t messages_seen_at = last_progress;
  for (;;) {
    struct sockaddr_in sender;
    int sender_length = (int)sizeof sender;
    // Waits up to the slice; nothing by then is an error (WSAETIMEDOUT).
    // On a non-blocking socket nothing pending is an error at once.
    int length =
        recvfrom(session->socket, (char*)session->packet, kTftpPacketSize, 0,
                 (struct sockaddr*)&sender, &sender_length);
    uint32_t address = 0;
    uint16_t port = 0;
    if (length > 0) split_sockaddr(&sender, &address, &port);
    TransferVerdict verdict =
        judge_transfer_datagram(session, session->packet, length, address, port);

    if (verdict == VerdictAckAccepted) {
      uint32_t now = timeGetTime();
      // After a resend the backed-off wait is kept for the next packet
      // until one is answered without a resend: a round trip longer than
      // the start value then still gets measured.
      if (!sent_again) {
        note_round_trip(&smoothed_round_trip, &have_round_trip,
                        now - first_sent);
        wait = start_wait_ms(smoothed_round_trip);
      }
      sent_again = false;
      last_progress = first_sent = last_sent = now;
      if (take_ack(session, image, &destination)) return TransferComplete;
    } else if (verdict == VerdictError) {
      uint16_t code;
      char text[128];
      read_error_packet(session->packet, length, &code, text, sizeof text);
      // RFC 1350 section 7: an ERROR ends the transfer; it is not answered.
      trace("TFTP Rx Error %u: %s; upgrade failed\n", (unsigned)code, text);
      closesocket(session->socket);
      return TransferIncomplete;
    } else if (verdict == VerdictForeign) {
      trace("Unknown source request in session: %x:%u", address, port);
    }
    // A duplicate or stray ACK is not answered and leaves the timers
    // alone: answering it would start the "Sorcerer's Apprentice" storm of
    // duplicate blocks (RFC 1123 section 4.2.3.1).

    if (length <= 0 && !timed_receive)
      wait_readable(session->socket, kReceiveSliceMs);
    uint32_t now = timeGetTime();
    if (length <= 0 || now - messages_seen_at >= kMessageLookMs) {
      pump_dialog_messages(session->dialog);
      messages_seen_at = now;
    }
    // A redraw the human rate held back, so that a quiet spell shows what
    // was acknowledged.
    if (session->progress_drawn_block != session->block_counter &&
        now - session->progress_drawn_at >= kProgressDrawMs)
      draw_progress(session);
    if (now - last_progress >= kGiveUpMs) {
      bool all_sent = session->block_counter == session->block_count;
      trace(all_sent ? "Timeout for the last ack; every block sent\n"
                     : "Timeout for ack; upgrade failed\n");
      send_error(session, &destination, "Timeout waiting for ACK");
      closesocket(session->socket);
      return all_sent ? TransferAllSent : TransferIncomplete;
    }
    if (now - last_sent < wait) continue;
    resend_current(session, image, &destination);
    last_sent = now;
    sent_again = true;
    wait = wait * 2 > kRetransmitMaxMs ? (uint32_t)kRetransmitMaxMs : wait * 2;
  }
}

void run_tftp_session(TftpSession* session) {
  session->dialog = open_uploading_dialog(session->block_count);
  TransferResult result = transfer_image(session, firmware.bytes);
  // Every block went out at least once (TransferAllSent): the last ACK may
  // be what was lost, and the device may be flashing the whole image. The
  // status read after the flash wait decides, on a stricter rule.
  finish_upgrade(session, result);
}
