// Reading the header block of an HTTP response line by line (see
// header_lines.h).
#include "web/header_lines.h"

#include <string.h>

#include "base/text.h"

bool is_header_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* header_line_end(const char* line, const char* end) {
  for (const char* at = line; at < end;) {
    const char* newline = (const char*)memchr(at, '\n', (size_t)(end - at));
    if (!newline) return end;
    if (newline + 1 < end && (newline[1] == ' ' || newline[1] == '\t')) {
      at = newline + 1;
      continue;
    }
    return newline > line && newline[-1] == '\r' ? newline - 1 : newline;
  }
  return end;
}

const char* next_header_line(const char* line_end, const char* end) {
  if (line_end < end && *line_end == '\r') ++line_end;
  return line_end < end && *line_end == '\n' ? line_end + 1 : line_end;
}

bool is_empty_header_line(const char* line, const char* end) {
  return line >= end || *line == '\n' ||
         (line[0] == '\r' && line + 1 < end && line[1] == '\n');
}

const char* header_field_value(const char* line, const char* line_end,
                               const char* name) {
  size_t name_length = strlen(name);
  size_t length = (size_t)(line_end - line);
  if (length <= name_length || line[name_length] != ':' ||
      !starts_with_ignoring_case(line, length, name))
    return nullptr;
  return line + name_length + 1;
}
