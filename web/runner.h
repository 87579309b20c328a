// Page reads behind the connecting dialog, with credential prompts.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// The response's byte count (above 0) or 0 when the device sent nothing.
// Ends the process when the user gives up or no connection can be made.
int32_t fetch_device_page(HINSTANCE instance, uint32_t local_address,
                          uint16_t local_port, uint32_t device_address,
                          uint16_t device_port, const char* path, char* page,
                          int32_t capacity);

// How a read tries again while the device may still be restarting: after a
// refused connection or an empty answer another attempt starts spacing_ms
// after the previous one began, until limit_ms have passed since since_ms
// (all on timeGetTime).
struct PageRetry {
  uint32_t since_ms;
  uint32_t limit_ms;
  uint32_t spacing_ms;
};

// fetch_device_page's outcome for a connection that could not be made.
enum { kPageConnectFailed = -2 };

// As fetch_device_page, with the retry: the attempts share one connecting
// dialog, whose bar moves and whose Cancel is a user abort also between
// them. A challenge is handled as in every read. Returns the byte count of
// the first answer that is not empty, or when the time is over the last
// outcome: 0 (an empty answer) or kPageConnectFailed. An attempt still
// connecting at the limit is abandoned, and the outcome before it stands
// (kPageConnectFailed when it was the first); one the device has accepted
// is waited for. The run must end after a failed outcome: an abandoned
// worker is left inert only until another read.
int32_t fetch_device_page_retrying(HINSTANCE instance, uint32_t local_address,
                                   uint16_t local_port, uint32_t device_address,
                                   uint16_t device_port, const char* path,
                                   char* page, int32_t capacity,
                                   const PageRetry* retry);
