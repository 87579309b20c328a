// The transfer's retransmission timer: when the packet in flight is due
// again, and the round-trip estimate each new packet's first wait comes
// from. No sockets: the transfer tells it what was sent and answered when.
#pragma once

#include <stdint.h>

// Retransmission (RFC 1123 section 4.2.3.2, RFC 6298): until a round trip
// has been measured a packet is first resent after 1 s (RFC 6298 section
// 2.1), then after three round trips of the estimate, at least 100 ms; only
// a packet's own resends back off, each wait half as long again as the one
// before (more sends within the give-up than doubling), up to 5.5 s (above
// the 5 s timeout the OACK announces, so that a client that answers only a
// first repeat still gets to resend its ACK). All of it is on the
// multimedia clock, so that load does not stretch it. The figures behind
// each choice: docs/resend-timing.md.
enum {
  kRetransmitFirstMs = 1000,  // before any round trip is known
  kRetransmitStartMs = 100,
  kRetransmitMaxMs = 5500,
  kRoundTripFactor = 3,
  // Packets in a row that each needed the same number of copies before the
  // next one probes for a longer round trip (see retransmit_answered).
  kProbeAfterRun = 4
};

// The resend timer of the packet in flight (the OACK or one DATA block) and
// the round-trip estimate that the first wait of each new packet comes
// from. Times are readings of the multimedia clock (ms); only the
// transfer's thread touches it.
struct RetransmitTimer {
  uint32_t first_sent;   // the current packet's first copy
  uint32_t last_sent;    // its latest copy
  uint32_t copies;       // copies sent of the current packet
  uint32_t wait_ms;      // from last_sent until the next copy is due
  uint32_t smoothed_ms;  // the round-trip estimate, once have_estimate
  bool have_estimate;
  bool probing;  // the current packet's first wait is a probe's
  // The packets just before the current one that each began from the
  // estimate's wait and needed run_copies copies: how many, and the
  // shortest time from a first copy to its ACK among them.
  uint32_t run_length;
  uint32_t run_copies;
  uint32_t run_shortest_ms;
};

// The first packet (the OACK) goes out at `now`, the estimate unknown.
void retransmit_begin(RetransmitTimer* timer, uint32_t now);
// The next packet goes out for the first time at `now`: its first wait is
// the start wait, or a probe's after a run of resent packets.
void retransmit_new_packet(RetransmitTimer* timer, uint32_t now);
// The current packet's ACK came at `now`: a round-trip sample where one
// can be told.
void retransmit_answered(RetransmitTimer* timer, uint32_t now);
// Milliseconds until the current packet is due again; 0 when due.
uint32_t retransmit_due_in(const RetransmitTimer* timer, uint32_t now);
// The current packet was sent again at `now`: the next wait backs off.
void retransmit_resent(RetransmitTimer* timer, uint32_t now);
// The first wait of a new packet: 1 s before any round trip is known, then
// three round trips, 100 ms to 5.5 s.
uint32_t retransmit_start_wait(const RetransmitTimer* timer);
