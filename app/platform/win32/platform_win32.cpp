// The platform operations of our own (see platform.h) on Windows: the
// readiness wait on Winsock's select, the microsecond counter and the
// system's description.
#include <stdio.h>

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

void describe_system(char* out, size_t size) {
  OSVERSIONINFOEXA version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  // The manifest's supportedOS list makes this the version as it is, not
  // the one an old program is told.
  int n = 0;
  if (GetVersionExA((OSVERSIONINFOA*)&version)) {
    n = snprintf(
        out, size, "Windows %lu.%lu build %lu%s%s, %s",
        (unsigned long)version.dwMajorVersion,
        (unsigned long)version.dwMinorVersion,
        (unsigned long)version.dwBuildNumber,
        version.szCSDVersion[0] ? " " : "", version.szCSDVersion,
        version.wProductType == VER_NT_WORKSTATION ? "workstation" : "server");
  } else {
    n = snprintf(out, size, "Windows (version not read)");
  }
  // Wine's ntdll names its own version; Windows' has no such export.
  typedef const char*(CDECL * WineVersion)(void);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  WineVersion wine_version =
      ntdll ? (WineVersion)(void*)GetProcAddress(ntdll, "wine_get_version")
            : nullptr;
  if (wine_version && n >= 0 && (size_t)n < size)
    snprintf(out + n, size - (size_t)n, ", under Wine %s", wine_version());
}
