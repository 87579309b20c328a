// Reading the challenges of a 401 response. Each WWW-Authenticate line is
// a comma-separated list (RFC 7230 section 7: empty elements allowed) of
// challenges, `scheme [token68 | name=value, ...]` (RFC 7235 section 2.1):
// a new challenge begins wherever an element that starts the line or
// follows a comma is a token that no "=" follows. A line whose first
// element is a parameter names no scheme; its parameters are read as
// those of a Digest challenge, as a device that leaves the scheme out
// means them.
#include "web/challenge.h"

#include <string.h>

#include "base/text.h"

namespace {

const char kHeaderName[] = "WWW-Authenticate:";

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

// Blanks within a header line: spaces and tabs, and the line ends of an
// obsolete line folding (RFC 7230 section 3.2.4).
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool starts_with_ignoring_case(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (lower_ascii((unsigned char)*text) !=
        lower_ascii((unsigned char)*prefix))
      return false;
  }
  return true;
}

// The end of the header line that starts at `line`: its CR LF or LF, or
// the end of the text. A line end followed by a blank or a tab folds the
// next line into this one.
const char* end_of_line(const char* line) {
  for (const char* at = line;;) {
    const char* newline = strchr(at, '\n');
    if (!newline) return at + strlen(at);
    if (newline[1] == ' ' || newline[1] == '\t') {
      at = newline + 1;
      continue;
    }
    return newline > line && newline[-1] == '\r' ? newline - 1 : newline;
  }
}

const char* next_line(const char* end) {
  if (*end == '\r') ++end;
  return *end == '\n' ? end + 1 : end;
}

bool is_empty_line(const char* line) {
  return *line == '\0' || *line == '\n' || (line[0] == '\r' && line[1] == '\n');
}

// Past whatever stands before the next comma outside a quoted value.
const char* skip_element(const char* at, const char* end) {
  while (at < end && *at != ',') {
    if (*at == '"') {
      const char* close =
          (const char*)memchr(at + 1, '"', (size_t)(end - at - 1));
      if (!close) return end;
      at = close;
    }
    ++at;
  }
  return at;
}

struct LineWalk {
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
  while (at < end && is_blank(*at)) ++at;
  bool runs_past_line = false;
  if (at < end && *at == '"') {
    element.quoted = true;
    element.value = at + 1;
    const char* close = strchr(element.value, '"');
    const char* value_end =
        close ? close : element.value + strlen(element.value);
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
    while (at < end && (is_blank(*at) || *at == ',')) {
      if (*at == ',') position = AfterComma;
      ++at;
    }
    if (at >= end) return true;
    const char* token = at;
    while (at < end && is_token_char(*at)) ++at;
    size_t token_length = (size_t)(at - token);
    const char* after = at;
    while (after < end && is_blank(*after)) ++after;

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
          token_length == 6 && starts_with_ignoring_case(token, "Digest");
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
  LineWalk walk = {-1, false, visit, context};
  for (const char* line = text; !is_empty_line(line);) {
    const char* end = end_of_line(line);
    if (starts_with_ignoring_case(line, kHeaderName) &&
        !walk_line(line + strlen(kHeaderName), end, &walk))
      return;
    line = next_line(end);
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
      !starts_with_ignoring_case(element.name, search->name))
    return false;
  search->value = {true, element.value, element.value_length};
  return true;
}

}  // namespace

const char* find_challenge_lines(const char* response) {
  const char* line = next_line(end_of_line(response));  // past the status line
  while (!is_empty_line(line)) {
    if (starts_with_ignoring_case(line, kHeaderName)) return line;
    line = next_line(end_of_line(line));
  }
  return nullptr;
}

QuotedValue find_challenge_value(const char* text, const char* name) {
  ValueSearch search = {name, -1, {false, nullptr, 0}};
  walk_challenges(text, look_for_value, &search);
  return search.value;
}
