// The challenges of a 401 response (RFC 7235 section 4.1): a response may
// carry several WWW-Authenticate header lines, and one line several
// challenges, each a scheme name followed by its parameters. The wizard
// answers the first Digest challenge among them.
#pragma once

#include <stddef.h>

// One quoted parameter value as it stands between its quotes: where it
// starts and how many characters it has, quoted-pairs still escaped.
// found is false when the chosen challenge has no such quoted value.
struct QuotedValue {
  bool found;
  const char* start;
  size_t length;
};

// The first header line named WWW-Authenticate (any letter case) in the
// header block of `response`, the status line excepted; null when none.
const char* find_challenge_lines(const char* response);

// The quoted value of parameter `name` (matched whole, in any letter case)
// in the challenge that the wizard answers: among the WWW-Authenticate
// lines of the header block from `text` on (text starts at such a line),
// the first challenge whose scheme is Digest in any letter case, or whose
// line names no scheme at all. Only the first quoted value of that name
// counts; an unquoted one is absent. The value runs to the next double
// quote that a backslash does not escape, or the end of the text.
QuotedValue find_challenge_value(const char* text, const char* name);

// The value with each quoted-pair (RFC 9110 section 5.6.4: a backslash and
// the character after it) read as that character, into out (NUL-terminated,
// cut to size; out may be null). Returns the length of the value so read.
// *writable is false when that value holds a double quote, a backslash or
// a control character: it could not be written back between quotes as it
// stands.
size_t read_quoted_value(const QuotedValue& value, char* out, size_t size,
                         bool* writable);
