// Page reads behind the connecting dialog, with credential prompts.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"
#include "web/http.h"

struct DigestState;

// What a read asks for: the exchange's target and path, the caller's page
// buffer (capacity + 1 bytes), which holds the last attempt's response once
// the read has returned, and the Digest state its requests answer from.
struct PageRead {
  HINSTANCE instance;  // whose resources hold dialogs 105 and 104
  HttpTarget target;
  const char* path;  // at most 127 characters
  char* page;
  int32_t capacity;
  DigestState* digest;
};

// What a read came to.
enum PageOutcome {
  PageAnswered,       // a response of `length` bytes, in the caller's page
  PageSilent,         // the device accepted the connection, sent nothing
  PageConnectFailed,  // no connection within a retrying read's time
  PageSuperseded,     // a later read took over: this one's end is not wanted
};

struct PageResult {
  PageOutcome outcome;
  int32_t length;
};

// One read: attempts until an answer that is no challenge. Ends the process
// itself when the user cancels dialog 105 or 104, or when no connection can
// be made.
PageResult fetch_device_page(const PageRead& read);

// How a read tries again while the device may still be restarting: after a
// refused connection or an empty answer another attempt starts spacing_ms
// after the previous one began, until limit_ms have passed since since_ms
// (all on timeGetTime).
struct PageRetry {
  uint32_t since_ms;
  uint32_t limit_ms;
  uint32_t spacing_ms;
};

// As fetch_device_page, with the retry: the attempts share one connecting
// dialog, whose bar moves and whose Cancel is a user abort also between
// them. A challenge is handled as in every read. Returns the first answer
// that is not empty, or when the time is over the last outcome:
// PageSilent or PageConnectFailed. An attempt still connecting at the
// limit is abandoned, and the outcome before it stands (PageConnectFailed
// when it was the first); one the device has accepted is waited for.
PageResult fetch_device_page_retrying(const PageRead& read,
                                      const PageRetry& retry);
