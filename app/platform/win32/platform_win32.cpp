// The platform operations of our own (see platform.h) on Windows: the
// readiness wait on Winsock's select and the microsecond counter.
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

uint64_t monotonic_microseconds(void) {
  static LARGE_INTEGER frequency;  // fixed at boot; read once
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (uint64_t)(now.QuadPart / frequency.QuadPart) * 1000000u +
         (uint64_t)(now.QuadPart % frequency.QuadPart) * 1000000u /
             (uint64_t)frequency.QuadPart;
}
