// The trace sink: diagnostic texts of the run, printf-style, at most 1023
// characters each. Each goes to the debug output (OutputDebugStringA on
// Windows, the transcript on the host) and, once the run has one, to the
// support log. Never pass a password to it; the response of a Digest
// Authorization line is masked here, whatever text carries it.
#pragma once

#include <stddef.h>

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces, in the NUL-terminated text, the value of every
// `response="..."` (any case; up to its closing quote, or the end of the
// text) with three dots: with the nonce beside it, the digest would let
// whoever reads a trace try passwords offline. Returns the new length.
size_t mask_digest_responses(char* text);
