// The header block of an HTTP response as lines (RFC 9112 sections 2.2,
// 5 and 5.2): each line ends in CR LF or a bare LF, a line that begins
// with a blank or a tab continues the one before (obsolete folding), and
// the block ends at the first empty line. Every text is bounded by an end
// pointer, so that a block inside a larger buffer is read in place.
#pragma once

#include <stddef.h>

// The end of the header line that starts at `line`, its folded
// continuations included: its CR LF or LF, or `end`.
const char* header_line_end(const char* line, const char* end);

// The start of the line after the one that ends at `line_end`.
const char* next_header_line(const char* line_end, const char* end);

// Whether the line at `line` is the empty line that ends the block (or
// the text has ended).
bool is_empty_header_line(const char* line, const char* end);

// When the line at `line` (ending at `line_end`) is the field `name`
// (matched in any letter case, directly followed by its colon, as RFC 9112
// section 5.1 allows no blank before it), the start of its value; null
// otherwise.
const char* header_field_value(const char* line, const char* line_end,
                               const char* name);

// Blanks within a header line: spaces and tabs, and the line ends of an
// obsolete folding.
bool is_header_blank(char c);
