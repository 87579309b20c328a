// Small helpers shared by the test peers that run on the BSD socket
// headers (never included together with the platform header).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include <stdint.h>

// Milliseconds of the monotonic clock, for the peers' own deadlines.
inline long long peer_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// An IPv4 socket address from a host-order address and port.
inline sockaddr_in peer_address(uint32_t address, uint16_t port) {
  sockaddr_in record;
  memset(&record, 0, sizeof record);
  record.sin_family = AF_INET;
  record.sin_port = htons(port);
  record.sin_addr.s_addr = htonl(address);
  return record;
}
