// The transfer's retransmission timer: when the packet in flight is due
// again, and the round-trip estimate each new packet's first wait comes
// from. No sockets: the transfer tells it what was sent and answered when.
#pragma once

#include <stdint.h>

// Retransmission (RFC 1123 section 4.2.3.2, RFC 6298): each new packet is
// first resent after the wait its round-trip estimate gives (three round
// trips, at least 100 ms); only its own resends back off, each wait half as
// long again as the one before, up to 5.5 s. All of it is measured on the
// multimedia clock, so that load does not stretch it. The half-again step
// gives a packet 14 sends within the 30 s give-up (doubling would give 10),
// so that a lossy link does not end the transfer, and a block lost twice
// costs 250 ms instead of 300. The longest wait is above the 5 s
// timeout the OACK announces: a client that answers only the first repeat
// of a block it has acknowledged (atftp does) and restarts its own timer on
// every packet still gets to resend its ACK.
enum {
  kRetransmitStartMs = 100,
  kRetransmitMaxMs = 5500,
  kRoundTripFactor = 3,
  // The multimedia clock's granularity: two readings 1 ms apart may stand
  // for nearly 2 ms.
  kClockGrainMs = 1
};

// The resend timer of the packet in flight (the OACK or one DATA block) and
// the round-trip estimate that the first wait of each new packet comes
// from. Times are readings of the multimedia clock (ms); only the
// transfer's thread touches it.
struct RetransmitTimer {
  uint32_t first_sent;     // the current packet's first copy
  uint32_t last_sent;      // its latest copy
  uint32_t previous_sent;  // the copy before the latest (first_sent if none)
  uint32_t copies;         // copies sent of the current packet
  uint32_t wait_ms;        // from last_sent until the next copy is due
  uint32_t smoothed_ms;    // the round-trip estimate, once have_estimate
  bool have_estimate;
  bool estimate_clean;    // it holds a sample of a packet sent only once
  uint32_t min_clean_ms;  // the shortest such sample; 0xffffffff before one
};

// The first packet (the OACK) goes out at `now`, the estimate unknown.
void retransmit_begin(RetransmitTimer* timer, uint32_t now);
// The next packet goes out for the first time at `now`: its first wait is
// the start wait.
void retransmit_new_packet(RetransmitTimer* timer, uint32_t now);
// The current packet's ACK came at `now`: a round-trip sample where one
// can be told.
void retransmit_answered(RetransmitTimer* timer, uint32_t now);
// Milliseconds until the current packet is due again; 0 when due.
uint32_t retransmit_due_in(const RetransmitTimer* timer, uint32_t now);
// The current packet was sent again at `now`: the next wait backs off.
void retransmit_resent(RetransmitTimer* timer, uint32_t now);
// The first wait of a new packet: three round trips, 100 ms to 5.5 s.
uint32_t retransmit_start_wait(const RetransmitTimer* timer);
