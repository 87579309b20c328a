// The trace sink: diagnostic texts of the run, printf-style, at most 1023
// characters each. OutputDebugStringA on Windows, the transcript on the
// host. Never pass a password to it.
#pragma once

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
