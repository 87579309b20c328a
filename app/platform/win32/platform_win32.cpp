// The platform operations of our own (see platform.h) on Windows: the
// readiness wait on Winsock's select, and the random generator.
#include "app/platform/platform.h"

int wait_readable(SOCKET s, DWORD milliseconds) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval limit;
  limit.tv_sec = (long)(milliseconds / 1000);
  limit.tv_usec = (long)((milliseconds % 1000) * 1000);
  // The first argument is ignored by Winsock; SOCKET_ERROR is -1.
  return select(0, &readable, nullptr, nullptr, &limit);
}

// The C library's generator, rand() of the Microsoft runtime: the same
// linear congruence and the same 15-bit draws. It is written out here
// because msvcrt keeps rand()'s state per thread, so the seed set on the
// main thread at start-up would not reach the draws made on worker threads
// (the Digest client nonce), which would all start from the default seed
// of 1 and give the same values in every run. One process-wide state
// instead; the threads that draw are handed over one after another (a
// worker is started after the main thread's draws and read only after it
// has ended), so no lock is needed.
static unsigned int random_state = 1;

void seed_random(unsigned int seed) { random_state = seed; }

int draw_random(void) {
  random_state = random_state * 214013u + 2531011u;
  return (int)((random_state >> 16) & 0x7fff);
}

uint64_t monotonic_microseconds(void) {
  static LARGE_INTEGER frequency;  // fixed at boot; read once
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (uint64_t)(now.QuadPart / frequency.QuadPart) * 1000000u +
         (uint64_t)(now.QuadPart % frequency.QuadPart) * 1000000u /
             (uint64_t)frequency.QuadPart;
}
