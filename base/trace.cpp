// The trace sink: every trace point of the run goes through here to the
// platform's debug output (OutputDebugStringA; the transcript on the host)
// and to the support log.
#include "base/trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/support_log.h"
#include "base/text.h"

namespace {

const char kResponseName[] = "response=\"";
// Three ASCII dots, not the one-character ellipsis: an ANSI program's
// text is read in whatever code page the reader has, and only ASCII reads
// the same in all of them.
const char kMask[] = "...";

const char* find_response(const char* text) {
  size_t name_length = sizeof kResponseName - 1;
  for (const char* at = text; *at; ++at) {
    size_t i = 0;
    while (i < name_length && at[i] &&
           lower_ascii((unsigned char)at[i]) == (unsigned char)kResponseName[i])
      ++i;
    if (i == name_length) return at;
  }
  return nullptr;
}

}  // namespace

size_t mask_digest_responses(char* text) {
  size_t length = strlen(text);
  size_t mask_length = sizeof kMask - 1;
  char* from = text;
  while (const char* found = find_response(from)) {
    char* value = text + (found - text) + (sizeof kResponseName - 1);
    char* close = strchr(value, '"');
    char* rest = close ? close : text + length;
    size_t value_length = (size_t)(rest - value);
    // The text only shrinks: a value shorter than the mask (no digest is)
    // is left as it is.
    if (value_length < mask_length) {
      from = rest;
      continue;
    }
    memcpy(value, kMask, mask_length);
    memmove(value + mask_length, rest, (size_t)(text + length - rest) + 1);
    length -= value_length - mask_length;
    from = value + mask_length;
  }
  return length;
}

void trace(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  mask_digest_responses(text);
  OutputDebugStringA(text);
  write_support_log(text);
}
