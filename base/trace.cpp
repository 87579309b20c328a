// The trace sink: every trace point of the run goes through here to the
// platform's debug output (OutputDebugStringA; the transcript on the host).
#include "base/trace.h"

#include <stdarg.h>
#include <stdio.h>

#include "app/platform/platform.h"

void trace(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugStringA(text);
}
