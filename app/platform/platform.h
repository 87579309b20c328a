// The one platform header. Every source outside app/platform/ includes this
// file and calls the Windows operations by their own names. On Windows it
// brings in the system headers; on the host it brings in our own
// declarations of the same names, implemented in app/platform/host/.
//
// Below the system part come the few operations of our own that both
// platforms provide (readiness wait, microsecond counter, membership
// record, the system's description).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// In this order: the others need windows.h first.
// clang-format off
#include <windows.h>
#include <winsock.h>  // Windows Sockets 1.1, the wsock32 library
#include <commctrl.h>
#include <mmsystem.h>
#include <iphlpapi.h>  // the adapter table (GetAdaptersInfo)
// clang-format on
// shutdown's directions; Winsock 1.1's header leaves them out.
#ifndef SD_RECEIVE
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#endif
#else
#include "host/host_api.h"
#endif

#include <stddef.h>
#include <stdint.h>

// IP_ADD_MEMBERSHIP's 8-byte record: group address, then local interface
// address, both in network order. mingw's winsock.h has no struct ip_mreq.
struct MulticastMembership {
  uint32_t group;
  uint32_t interface_address;
};

// Waits until the socket has a datagram or a byte to read, or until
// `milliseconds` have passed. Returns above 0 when readable, 0 on time-out,
// below 0 on error.
int wait_readable(SOCKET s, DWORD milliseconds);

// A monotonic count of microseconds, for bounding waits far shorter than
// the millisecond clock can measure. Always real time.
uint64_t monotonic_microseconds(void);

// The system the program runs on, for the support log, NUL-terminated and
// cut to size: the Windows version (and Wine's, when it runs under Wine),
// or on the host the build and its kernel.
void describe_system(char* out, size_t size);
