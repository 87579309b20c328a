// The trace sink: diagnostic texts of the run, printf-style, at most 1023
// characters each. Each goes to the debug output (OutputDebugStringA on
// Windows, the transcript on the host) and, once the run has one, to the
// support log. Never pass a password to it; the response of a Digest
// Authorization line is masked here, whatever text carries it.
#pragma once

#include <stddef.h>

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Traces a text of any length (a request, a device's page): masked whole
// first, then cut into pieces of at most 1000 characters, one trace each,
// so that no cut can part a digest's name from its value.
void trace_text(const char* text, size_t length);

// Writes `text` (length characters) into out, NUL-terminated and cut to
// out_size, with the value of every Digest `response` parameter replaced
// by three dots: with the nonce beside it, the digest would let whoever
// reads a trace try passwords offline. The parameter is found wherever
// its name stands, in any letter case, with blanks around "=" and with or
// without a quote: `response="v"`, `response = "v"`, `Response=v`. A
// quoted value runs to its closing quote or the end of the text; an
// unquoted one to a blank, a comma, a quote, '<', '>' or the end. Every
// occurrence counts, also one inside another's value, so that no value is
// left whole however the text was made. A value shorter than the mask
// (no digest is) stays as it is: the result is never longer than the
// text. Returns the length of the result before any cut.
size_t mask_digest_responses(const char* text, size_t length, char* out,
                             size_t out_size);
