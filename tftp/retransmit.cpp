// The retransmission timer (RFC 6298, with Karn's rule of its section 5).
#include "tftp/retransmit.h"

#include <string.h>

// min_clean_ms before any packet sent once has been answered.
static const uint32_t kNoRoundTrip = 0xffffffffu;

// RFC 6298 section 2: the smoothed round trip, gain 1/8. A clean sample
// (from a packet sent once, Karn's rule: RFC 6298 section 5) replaces an
// estimate made only of bounds; a bound (the round trip was at least this)
// only ever raises the estimate.
static void note_round_trip(RetransmitTimer* timer, uint32_t sample_ms,
                            bool clean) {
  if (sample_ms > kRetransmitMaxMs) sample_ms = kRetransmitMaxMs;
  if (!timer->have_estimate || (clean && !timer->estimate_clean)) {
    timer->smoothed_ms = sample_ms;
  } else if (clean || sample_ms > timer->smoothed_ms) {
    timer->smoothed_ms = (timer->smoothed_ms * 7 + sample_ms) / 8;
  }
  timer->have_estimate = true;
  if (clean) timer->estimate_clean = true;
}

uint32_t retransmit_start_wait(const RetransmitTimer* timer) {
  uint32_t wait = timer->smoothed_ms * kRoundTripFactor;
  if (wait < kRetransmitStartMs) wait = kRetransmitStartMs;
  if (wait > kRetransmitMaxMs) wait = kRetransmitMaxMs;
  return wait;
}

void retransmit_begin(RetransmitTimer* timer, uint32_t now) {
  memset(timer, 0, sizeof *timer);
  timer->min_clean_ms = kNoRoundTrip;
  retransmit_new_packet(timer, now);
}

void retransmit_new_packet(RetransmitTimer* timer, uint32_t now) {
  timer->first_sent = timer->last_sent = timer->previous_sent = now;
  timer->copies = 1;
  timer->wait_ms = retransmit_start_wait(timer);
}

// Karn's rule keeps a resent packet's ACK out of the estimate: it may
// answer any copy. But an ACK that comes back sooner after the latest copy
// than any clean round trip took cannot answer that copy: it answers an
// earlier one, so the round trip was at least the time since the copy
// before the latest. That bound teaches the estimate a round trip longer
// than the start wait (a slow link), while on a fast lossy link, where the
// shortest clean round trip is a millisecond or so, it never applies and
// the loss cannot lengthen the waits.
void retransmit_answered(RetransmitTimer* timer, uint32_t now) {
  if (timer->copies == 1) {
    uint32_t sample = now - timer->first_sent;
    if (sample < timer->min_clean_ms) timer->min_clean_ms = sample;
    note_round_trip(timer, sample, true);
  } else if (now - timer->last_sent + kClockGrainMs < timer->min_clean_ms) {
    note_round_trip(timer, now - timer->previous_sent, false);
  }
}

uint32_t retransmit_due_in(const RetransmitTimer* timer, uint32_t now) {
  uint32_t waited = now - timer->last_sent;
  return waited >= timer->wait_ms ? 0 : timer->wait_ms - waited;
}

void retransmit_resent(RetransmitTimer* timer, uint32_t now) {
  timer->previous_sent = timer->last_sent;
  timer->last_sent = now;
  timer->copies += 1;
  uint32_t wait = timer->wait_ms + timer->wait_ms / 2;
  timer->wait_ms = wait > kRetransmitMaxMs ? (uint32_t)kRetransmitMaxMs : wait;
}
