// What most host tests need from the platform layer: Winsock started, a
// bound UDP socket and the port a socket is bound to, and the transcript so
// far, whole.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/net.h"

inline void start_sockets() {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
}

// A UDP socket bound to address:port (0: any free port), or INVALID_SOCKET.
inline SOCKET open_udp(uint32_t address, uint16_t port = 0) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return s;
  struct sockaddr_in local;
  make_sockaddr(address, port, &local);
  if (bind(s, (const struct sockaddr*)&local, sizeof local) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// The local port of a bound socket (0 when it has none).
inline uint16_t port_of(SOCKET s) {
  struct sockaddr_in name;
  int length = (int)sizeof name;
  if (getsockname(s, (struct sockaddr*)&name, &length) != 0) return 0;
  return ntohs(name.sin_port);
}

// The whole transcript so far, however long.
inline std::string transcript_text() { return host_transcript_text(); }
