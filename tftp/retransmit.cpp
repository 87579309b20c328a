// The retransmission timer (RFC 6298, with Karn's rule of its section 5).
#include "tftp/retransmit.h"

#include <string.h>

static uint32_t at_most_max(uint32_t wait) {
  return wait > kRetransmitMaxMs ? (uint32_t)kRetransmitMaxMs : wait;
}

// Three round trips, up to the longest wait.
static uint32_t covering_wait(uint32_t round_trip_ms) {
  return round_trip_ms > kRetransmitMaxMs / kRoundTripFactor
             ? (uint32_t)kRetransmitMaxMs
             : round_trip_ms * kRoundTripFactor;
}

// RFC 6298 section 2: the first round trip measured is the estimate; later
// ones are smoothed in with gain 1/8.
static void note_round_trip(RetransmitTimer* timer, uint32_t sample_ms) {
  sample_ms = at_most_max(sample_ms);
  if (!timer->have_estimate)
    timer->smoothed_ms = sample_ms;
  else
    timer->smoothed_ms = (timer->smoothed_ms * 7 + sample_ms) / 8;
  timer->have_estimate = true;
}

uint32_t retransmit_start_wait(const RetransmitTimer* timer) {
  if (!timer->have_estimate) return kRetransmitFirstMs;
  uint32_t wait = covering_wait(timer->smoothed_ms);
  return wait < kRetransmitStartMs ? (uint32_t)kRetransmitStartMs : wait;
}

void retransmit_begin(RetransmitTimer* timer, uint32_t now) {
  memset(timer, 0, sizeof *timer);
  retransmit_new_packet(timer, now);
}

void retransmit_new_packet(RetransmitTimer* timer, uint32_t now) {
  timer->first_sent = timer->last_sent = now;
  timer->copies = 1;
  timer->wait_ms = retransmit_start_wait(timer);
  timer->probing = false;
  if (timer->run_length >= kProbeAfterRun) {
    uint32_t probe = covering_wait(timer->run_shortest_ms);
    if (probe > timer->wait_ms) {
      timer->wait_ms = probe;
      timer->probing = true;
    }
    timer->run_length = 0;
  }
}

// Karn's rule keeps a resent packet's ACK out of the estimate: it may
// answer any copy. A round trip grown past the start wait (a device that
// starts writing its flash, a busy radio link) makes every packet need the
// same resends; random loss makes some need resends, as many only by
// chance. So after kProbeAfterRun packets in a row that each needed the
// same number of copies, the next one probes: its first wait covers the
// shortest time from a first copy to its ACK among them, and if it goes
// once, the round trip it measures replaces a shorter estimate. Only
// packets sent once move the estimate, and a run counts only packets that
// began from the estimate's own wait, so loss on a link whose round trip
// stays cannot lengthen the waits: at most a rare probe waits longer once.
void retransmit_answered(RetransmitTimer* timer, uint32_t now) {
  uint32_t since_first = now - timer->first_sent;
  if (timer->copies == 1) {
    if (timer->probing && timer->have_estimate &&
        since_first > timer->smoothed_ms)
      timer->smoothed_ms = at_most_max(since_first);
    else
      note_round_trip(timer, since_first);
    timer->run_length = 0;
    return;
  }
  if (timer->probing) {
    timer->run_length = 0;
    return;
  }
  if (timer->run_length == 0 || timer->copies != timer->run_copies) {
    timer->run_length = 0;
    timer->run_copies = timer->copies;
    timer->run_shortest_ms = since_first;
  }
  timer->run_length += 1;
  if (since_first < timer->run_shortest_ms)
    timer->run_shortest_ms = since_first;
}

uint32_t retransmit_due_in(const RetransmitTimer* timer, uint32_t now) {
  uint32_t waited = now - timer->last_sent;
  return waited >= timer->wait_ms ? 0 : timer->wait_ms - waited;
}

void retransmit_resent(RetransmitTimer* timer, uint32_t now) {
  timer->last_sent = now;
  timer->copies += 1;
  timer->wait_ms = at_most_max(timer->wait_ms + timer->wait_ms / 2);
}
