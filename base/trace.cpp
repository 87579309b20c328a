// The trace sink: every trace point of the run goes through here to the
// platform's debug output (OutputDebugStringA; the transcript on the host)
// and to the support log, masked first.
#include "base/trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/support_log.h"
#include "base/text.h"

namespace {

const char kResponseName[] = "response";
// Three ASCII dots, not the one-character ellipsis: an ANSI program's
// text is read in whatever code page the reader has, and only ASCII reads
// the same in all of them.
const char kMask[] = "...";
const size_t kMaskLength = sizeof kMask - 1;
// A trace takes at most 1023 characters.
const size_t kTracePiece = 1000;

// Where one parameter's value stands: [start, end) of the text.
struct ValueSpan {
  size_t start;
  size_t end;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool ends_unquoted_value(char c) {
  return is_blank(c) || c == '\r' || c == '\n' || c == ',' || c == '"' ||
         c == '\'' || c == '<' || c == '>';
}

bool name_at(const char* text, size_t length, size_t at) {
  return starts_with_ignoring_case(text + at, length - at, kResponseName);
}

// The value of a `response` parameter whose name stands at `at`; false
// when no "=" follows the name.
bool value_after_name(const char* text, size_t length, size_t at,
                      ValueSpan* value) {
  size_t i = at + sizeof kResponseName - 1;
  while (i < length && is_blank(text[i])) ++i;
  if (i >= length || text[i] != '=') return false;
  ++i;
  while (i < length && is_blank(text[i])) ++i;
  if (i < length && (text[i] == '"' || text[i] == '\'')) {
    char quote = text[i];
    value->start = ++i;
    while (i < length && text[i] != quote) ++i;
  } else {
    value->start = i;
    while (i < length && !ends_unquoted_value(text[i])) ++i;
  }
  value->end = i;
  return true;
}

// The first parameter from `*scan` on whose value is worth masking; the
// search goes on from just past its name's first character, so that a
// name inside a value is found too.
bool next_value(const char* text, size_t length, size_t* scan,
                ValueSpan* value) {
  for (size_t at = *scan; at < length; ++at) {
    if (!name_at(text, length, at)) continue;
    if (!value_after_name(text, length, at, value)) continue;
    if (value->end - value->start < kMaskLength) continue;
    *scan = at + 1;
    return true;
  }
  *scan = length;
  return false;
}

// Receives the masked text in runs.
struct MaskedOut {
  char* out;
  size_t size;
  size_t length;  // of the whole result, cut or not
};

void put(MaskedOut* out, const char* run, size_t length) {
  for (size_t i = 0; i < length; ++i, ++out->length)
    if (out->length + 1 < out->size) out->out[out->length] = run[i];
}

// A piece of the masked text on its way to the trace.
struct TracePieces {
  char piece[kTracePiece + 1];
  size_t length;
};

void flush_piece(TracePieces* pieces) {
  if (pieces->length == 0) return;
  pieces->piece[pieces->length] = '\0';
  trace("%s", pieces->piece);
  pieces->length = 0;
}

// Masks `text` and hands the result to `emit` run by run. Values that
// start within (or right after) the one being masked join it.
template <typename Emit>
void mask(const char* text, size_t length, Emit emit) {
  size_t written = 0;  // text before this is emitted (or masked)
  size_t scan = 0;
  ValueSpan next;
  bool have_next = next_value(text, length, &scan, &next);
  while (have_next) {
    ValueSpan masked = next;
    for (;;) {
      have_next = next_value(text, length, &scan, &next);
      if (!have_next || next.start > masked.end) break;
      if (next.end > masked.end) masked.end = next.end;
    }
    emit(text + written, masked.start - written);
    emit(kMask, kMaskLength);
    written = masked.end;
  }
  emit(text + written, length - written);
}

}  // namespace

size_t mask_digest_responses(const char* text, size_t length, char* out,
                             size_t out_size) {
  MaskedOut result = {out, out_size, 0};
  mask(text, length,
       [&result](const char* run, size_t n) { put(&result, run, n); });
  if (out_size > 0)
    out[result.length < out_size ? result.length : out_size - 1] = '\0';
  return result.length;
}

void trace_text(const char* text, size_t length) {
  TracePieces pieces;
  pieces.length = 0;
  mask(text, length, [&pieces](const char* run, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      pieces.piece[pieces.length++] = run[i];
      if (pieces.length == kTracePiece) flush_piece(&pieces);
    }
  });
  flush_piece(&pieces);
}

void trace(const char* format, ...) {
  char raw[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(raw, sizeof raw, format, args);
  va_end(args);
  char text[1024];
  mask_digest_responses(raw, strlen(raw), text, sizeof text);
  OutputDebugStringA(text);
  write_support_log(text);
}
