// What most host tests need from the platform layer: Winsock started, the
// port a socket is bound to, and the transcript so far, whole.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"

inline void start_sockets() {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
}

// The local port of a bound socket (0 when it has none).
inline uint16_t port_of(SOCKET s) {
  struct sockaddr_in name;
  int length = (int)sizeof name;
  if (getsockname(s, (struct sockaddr*)&name, &length) != 0) return 0;
  return ntohs(name.sin_port);
}

// The whole transcript so far, however long.
inline std::string transcript_text() {
  size_t length = host_transcript_copy(nullptr, 0);
  std::string text(length + 1, '\0');
  host_transcript_copy(&text[0], text.size());
  text.resize(length);
  return text;
}
