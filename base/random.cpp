// The wizard's pseudo-random generator: the linear congruence of the
// Microsoft C runtime's rand (state times 214013 plus 2531011, modulo 2^32;
// a draw is bits 16 to 30 of the state), written out rather than called
// because msvcrt keeps rand()'s state per thread: the seed set on the main
// thread at start-up would not reach the draws made on worker threads (the
// Digest client nonce), which would all start from the default seed of 1.
// One process-wide state instead, advanced atomically so that a draw is
// whole whichever thread makes it.
#include "base/random.h"

#include <stdint.h>

#include <atomic>

namespace {

std::atomic<uint32_t> random_state{1};  // the C runtime's state before any seed

}  // namespace

void seed_random(unsigned int seed) { random_state = seed; }

int draw_random(void) {
  uint32_t state = random_state.load();
  uint32_t next;
  do {
    next = state * 214013u + 2531011u;
  } while (!random_state.compare_exchange_weak(state, next));
  return (int)((next >> 16) & 0x7fff);
}
