// Reading the challenges of a 401 response. Each WWW-Authenticate line is
// a comma-separated list (RFC 7230 section 7: empty elements allowed) of
// challenges, `scheme [token68 | name=value, ...]` (RFC 7235 section 2.1):
// a new challenge begins wherever an element that starts the line or
// follows a comma is a token that no "=" follows. A line whose first
// element is a parameter names no scheme; its parameters are read as
// those of a Digest challenge, as a device that leaves the scheme out
// means them. A quoted value may hold quoted-pairs (RFC 9110 section
// 5.6.4), so a backslashed quote never ends it.
#include "web/challenge.h"

#include <string.h>

#include "base/text.h"
#include "web/header_lines.h"

namespace {

const char kHeaderName[] = "WWW-Authenticate";

// One element of the lines: the start of a challenge (name is its
// scheme) or one of its parameters.
struct Element {
  int challenge;    // which challenge of the lines, from 0
  bool answerable;  // its scheme is Digest, or its line names none
  bool parameter;
  const char* name;
  size_t name_length;
  bool quoted;  // parameters only: the value stood between double quotes
  const char* value;
  size_t value_length;
};

// Returns true to end the walk.
typedef bool (*ElementVisitor)(const Element& element, void* context);

// Where the reading of a line stands, for what a bare token means there.
enum Position { LineStart, AfterComma, AfterScheme, AfterValue };

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The double quote that closes a quoted value opened just before `at`,
// stepping over quoted-pairs; null when none comes before `end`.
const char* closing_quote(const char* at, const char* end) {
  for (; at < end; ++at) {
    if (*at == '\\') {
      if (++at >= end) break;
    } else if (*at == '"') {
      return at;
    }
  }
  return nullptr;
}

// Past whatever stands before the next comma outside a quoted value.
const char* skip_element(const char* at, const char* end) {
  while (at < end && *at != ',') {
    if (*at == '"') {
      const char* close = closing_quote(at + 1, end);
      if (!close) return end;
      at = close;
    }
    ++at;
  }
  return at;
}

struct LineWalk {
  const char* text_end;
  int challenge;  // the current challenge, -1 before the first
  bool answerable;
  ElementVisitor visit;
  void* context;
};

// Reads one parameter from `name` (its name, then "=" at `equals`) and
// hands it on. Returns where reading goes on, or null when the walk ends:
// the visitor said so, or a quoted value runs past the line's end, so
// nothing after it can be told apart.
const char* read_parameter(const char* name, size_t name_length,
                           const char* equals, const char* end,
                           LineWalk* walk) {
  Element element = {walk->challenge, walk->answerable, true, name, name_length,
                     false,           nullptr,          0};
  const char* at = equals + 1;
  while (at < end && is_header_blank(*at)) ++at;
  bool runs_past_line = false;
  if (at < end && *at == '"') {
    element.quoted = true;
    element.value = at + 1;
    const char* close = closing_quote(element.value, walk->text_end);
    const char* value_end = close ? close : walk->text_end;
    element.value_length = (size_t)(value_end - element.value);
    runs_past_line = !close || close >= end;
    at = close ? close + 1 : value_end;
  } else {
    element.value = at;
    while (at < end && is_token_char(*at)) ++at;
    element.value_length = (size_t)(at - element.value);
  }
  if (walk->visit(element, walk->context) || runs_past_line) return nullptr;
  return at;
}

// Reads the elements of one line's value, [at, end). Returns false when
// the walk ends there.
bool walk_line(const char* at, const char* end, LineWalk* walk) {
  Position position = LineStart;
  for (;;) {
    while (at < end && (is_header_blank(*at) || *at == ',')) {
      if (*at == ',') position = AfterComma;
      ++at;
    }
    if (at >= end) return true;
    const char* token = at;
    while (at < end && is_token_char(*at)) ++at;
    size_t token_length = (size_t)(at - token);
    const char* after = at;
    while (after < end && is_header_blank(*after)) ++after;

    if (token_length == 0) {  // a stray character: skip the element
      at = skip_element(at, end);
      position = AfterValue;
    } else if (after < end && *after == '=') {
      if (position == LineStart) {  // a line that names no scheme
        walk->challenge += 1;
        walk->answerable = true;
      }
      at = read_parameter(token, token_length, after, end, walk);
      if (!at) return false;
      position = AfterValue;
    } else if (position == AfterScheme || position == AfterValue) {
      // The scheme's token68, or a stray word: not a new challenge.
      at = skip_element(at, end);
      position = AfterValue;
    } else {
      walk->challenge += 1;
      walk->answerable =
          token_length == 6 &&
          starts_with_ignoring_case(token, token_length, "Digest");
      Element scheme = {
          walk->challenge, walk->answerable, false, token, token_length,
          false,           nullptr,          0};
      if (walk->visit(scheme, walk->context)) return false;
      at = after;
      position = AfterScheme;
    }
  }
}

// Every element of the WWW-Authenticate lines of the header block from
// `text` on, in order, until the visitor ends the walk.
void walk_challenges(const char* text, ElementVisitor visit, void* context) {
  const char* text_end = text + strlen(text);
  LineWalk walk = {text_end, -1, false, visit, context};
  for (const char* line = text; !is_empty_header_line(line, text_end);) {
    const char* end = header_line_end(line, text_end);
    const char* value = header_field_value(line, end, kHeaderName);
    if (value && !walk_line(value, end, &walk)) return;
    line = next_header_line(end, text_end);
  }
}

struct ValueSearch {
  const char* name;
  int chosen;  // the challenge answered, -1 until the first answerable
  QuotedValue value;
};

bool look_for_value(const Element& element, void* context) {
  ValueSearch* search = (ValueSearch*)context;
  if (search->chosen < 0 && element.answerable)
    search->chosen = element.challenge;
  if (element.challenge != search->chosen) return search->chosen >= 0;
  if (!element.parameter || !element.quoted) return false;
  size_t length = strlen(search->name);
  if (element.name_length != length ||
      !starts_with_ignoring_case(element.name, length, search->name))
    return false;
  search->value = {true, element.value, element.value_length};
  return true;
}

}  // namespace

const char* find_challenge_lines(const char* response) {
  const char* text_end = response + strlen(response);
  // Past the status line.
  const char* line =
      next_header_line(header_line_end(response, text_end), text_end);
  while (!is_empty_header_line(line, text_end)) {
    const char* end = header_line_end(line, text_end);
    if (header_field_value(line, end, kHeaderName)) return line;
    line = next_header_line(end, text_end);
  }
  return nullptr;
}

QuotedValue find_challenge_value(const char* text, const char* name) {
  ValueSearch search = {name, -1, {false, nullptr, 0}};
  walk_challenges(text, look_for_value, &search);
  return search.value;
}

size_t read_quoted_value(const QuotedValue& value, char* out, size_t size,
                         bool* writable) {
  *writable = true;
  size_t length = 0;
  for (size_t i = 0; i < value.length; ++i) {
    unsigned char c = (unsigned char)value.start[i];
    if (c == '\\' && i + 1 < value.length) c = (unsigned char)value.start[++i];
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) *writable = false;
    if (out && length + 1 < size) out[length] = (char)c;
    ++length;
  }
  if (out && size > 0) out[length < size ? length : size - 1] = '\0';
  return length;
}
