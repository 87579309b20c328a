// The wizard's pseudo-random generator on the host: the linear
// congruential generator of the Microsoft C runtime's rand (state times
// 214013 plus 2531011, modulo 2^32; a draw is bits 16 to 30 of the state),
// so that both builds draw the same values for the same seed. One state for
// the whole process, locked, as every thread of the wizard draws from it.
#include <mutex>

#include "app/platform/platform.h"

namespace {

std::mutex random_lock;
uint32_t random_state = 1;  // the C runtime's state before any seed

}  // namespace

void seed_random(unsigned int seed) {
  std::lock_guard<std::mutex> hold(random_lock);
  random_state = seed;
}

int draw_random(void) {
  std::lock_guard<std::mutex> hold(random_lock);
  random_state = random_state * 214013u + 2531011u;
  return (int)((random_state >> 16) & 0x7fff);
}
