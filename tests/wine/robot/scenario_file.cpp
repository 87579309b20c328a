// Reads a scenario file into the robot's steps: the same words, quoting and
// step forms as the host player reads. Set-up and expectation lines are
// the harness's business and are passed over here.
#include <stdio.h>
#include <stdlib.h>

#include "tests/wine/robot/robot.h"

namespace {

// Words, and double-quoted texts (C escapes) marked by a leading quote.
bool tokenize(const std::string& line, std::vector<std::string>* out,
              std::string* error) {
  // The index i moves past whole tokens. A token is pushed only once it is complete, so an
  // unterminated text leaves the tokens before it in out and returns false.
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      // The file is read in binary mode, so a CRLF line still ends in '\r' here; treating it as a
      // blank gives the same tokens as an LF file.
      ++i;
    } else if (c == '#') {
      // A '#' starts a comment only where a token could begin: in a#b or inside a quoted text it
      // is an ordinary character.
      return true;
    } else if (c == '"') {
      std::string text;
      bool closed = false;
      ++i;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < line.size()) {
          char e = line[i++];
          text += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          text += d;
        }
      }
      if (!closed) {
        *error = "unterminated text";
        return false;
      }
      // The mark keeps the text "12" apart from the word 12, and makes an empty text a token of
      // one character, which is_text still recognises.
      out->push_back("\"" + text);
    } else {
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' &&
             line[i] != '\r')
        ++i;
      out->push_back(line.substr(start, i - start));
    }
  }
  return true;
}

bool is_text(const std::string& token) {
  return !token.empty() && token[0] == '"';
}

// A word without quotes passes unchanged, so type 5 abc and type 5 "abc" give the same step.
std::string text_of(const std::string& token) {
  return is_text(token) ? token.substr(1) : token;
}

bool parse_number(const std::string& token, long* out) {
  // Without this test an empty token would pass as 0, since strtol would stop at once on the
  // terminating null.
  if (token.empty()) return false;
  char* end = nullptr;
  long value = strtol(token.c_str(), &end, 10);
  // The whole token must be used up: 12x stops at x and fails, a quoted "12" stops at its mark,
  // and -1 is accepted.
  if (*end != '\0') return false;
  *out = value;
  return true;
}

bool parse_control(const std::string& token, int* out) {
  if (token == "IDOK") {
    *out = IDOK;
    return true;
  }
  if (token == "IDCANCEL") {
    *out = IDCANCEL;
    return true;
  }
  long value;
  if (!parse_number(token, &value)) return false;
  *out = (int)value;
  return true;
}

// "verb args..." after "T:".
bool parse_action(const std::vector<std::string>& t, Step* step,
                  std::string* error) {
  size_t n = t.size();
  auto control_at = [&](size_t at) {
    if (at < n && parse_control(t[at], &step->control)) return true;
    *error = "expected a control id";
    return false;
  };
  // Fills step->numbers from index 0. The array is set up for two values in parse_line, and the
  // callers ask for one or two.
  auto numbers_from = [&](size_t at, int count) {
    for (int k = 0; k < count; ++k) {
      long value;
      if (at + k >= n || !parse_number(t[at + k], &value)) {
        *error = "expected a number";
        return false;
      }
      step->numbers[k] = (int)value;
    }
    return true;
  };
  if (n == 0) {
    *error = "missing action";
    return false;
  }
  const std::string& verb = t[0];
  // n counts the verb as well, so click IDOK has n == 2.
  if (verb == "click" && n == 2) {
    step->verb = Click;
    return control_at(1);
  }
  if (verb == "type" && n == 3) {
    step->verb = Type;
    step->texts.push_back(text_of(t[2]));
    return control_at(1);
  }
  if (verb == "select" && n == 3) {
    step->verb = Select;
    return numbers_from(2, 1) && control_at(1);
  }
  if (verb == "close" && n == 1) {
    step->verb = Close;
    return true;
  }
  if (verb == "key" && n == 2 && (t[1] == "enter" || t[1] == "escape")) {
    step->verb = t[1] == "enter" ? KeyEnter : KeyEscape;
    return true;
  }
  if (verb == "shown" && n == 1) {
    step->verb = Shown;
    return true;
  }
  // This must come before the general see and wait form below: see caption "X" also has three
  // tokens ending in a text, and there caption would be refused as a control id.
  if ((verb == "see" || verb == "wait") && n == 3 && t[1] == "caption") {
    step->verb = verb == "see" ? SeeCaption : WaitCaption;
    step->texts.push_back(text_of(t[2]));
    return true;
  }
  if (verb == "see" && n == 3 && t[1] == "focus") {
    step->verb = SeeFocus;
    return control_at(2);
  }
  if (verb == "see" && n >= 3 && t[1] == "items") {
    step->verb = SeeItems;
    // With no texts after the id, as in see items 5, the list stays empty and the step is still
    // accepted.
    for (size_t i = 3; i < n; ++i) step->texts.push_back(text_of(t[i]));
    return control_at(2);
  }
  if (verb == "see" && n == 4 && t[1] == "selected") {
    step->verb = SeeSelected;
    return numbers_from(3, 1) && control_at(2);
  }
  if (verb == "see" && n == 5 && t[1] == "range") {
    step->verb = SeeRange;
    // see range 5 0 100 gives control 5, numbers[0] = 0 and numbers[1] = 100.
    return numbers_from(3, 2) && control_at(2);
  }
  if ((verb == "see" || verb == "wait") && n == 3 && is_text(t[2])) {
    step->verb = verb == "see" ? See : WaitText;
    step->texts.push_back(text_of(t[2]));
    return control_at(1);
  }
  *error = "unknown action '" + verb + "' or wrong arguments";
  return false;
}

// Returns true without adding a step for blank lines, comments, timeout and the harness's lines. A
// step is added only after its whole line has parsed.
bool parse_line(const std::string& line, int number, Scenario* scenario,
                std::string* error) {
  std::vector<std::string> t;
  if (!tokenize(line, &t, error)) return false;
  if (t.empty()) return true;
  std::string source = line;
  while (!source.empty() && (source.back() == '\r' || source.back() == ' '))
    source.pop_back();
  Step step;
  step.line = number;
  step.source = source;
  step.control = 0;
  step.numbers[0] = step.numbers[1] = 0;
  const std::string& head = t[0];
  // The colon must end the first token: 110: click IDOK gives dialog 110, while 110:click is a
  // single word and ends as an unknown line.
  if (head.size() > 1 && head.back() == ':') {
    long dialog;
    if (!parse_number(head.substr(0, head.size() - 1), &dialog)) {
      *error = "a step begins with a dialog's template id and ':'";
      return false;
    }
    step.dialog = (int)dialog;
    if (!parse_action(std::vector<std::string>(t.begin() + 1, t.end()), &step,
                      error))
      return false;
    scenario->steps.push_back(step);
    return true;
  }
  if (head == "wait" && t.size() == 3 && t[1] == "trace" && is_text(t[2])) {
    step.dialog = -1;
    step.verb = WaitTrace;
    step.texts.push_back(text_of(t[2]));
    scenario->steps.push_back(step);
    return true;
  }
  if (head == "message") {
    if (t.size() != 3 || !is_text(t[1]) || !is_text(t[2])) {
      *error = "message \"text\" \"caption\"";
      return false;
    }
    // recognise_template also gives 0 for a window that matches no template.
    step.dialog = 0;
    step.verb = Message;
    step.texts.push_back(text_of(t[1]));
    step.texts.push_back(text_of(t[2]));
    scenario->steps.push_back(step);
    return true;
  }
  if (head == "timeout" && t.size() == 2) {
    long seconds;
    if (!parse_number(t[1], &seconds) || seconds <= 0) {
      *error = "timeout SECONDS";
      return false;
    }
    // This is a setting of the whole scenario, not a step: its place among the steps does not
    // matter, and a later timeout replaces an earlier one.
    scenario->timeout_seconds = (int)seconds;
    return true;
  }
  // The harness's lines: the PC, the device, the host player's clock and
  // image, expectations, and the host-only mark.
  if (head == "pc" || head == "device" || head == "clock" ||
      head == "image" || head == "expect" || head == "title" ||
      head == "wine" || head == "host" || head == "env")
    return true;
  *error = "unknown line '" + head + "'";
  return false;
}

}  // namespace

// Adds to the steps already in scenario and stops at the first bad line, so after a failure the
// steps read before it remain there.
bool load_scenario(const char* path, Scenario* scenario, std::string* error) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    *error = std::string("cannot open ") + path;
    return false;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  size_t start = 0;
  int number = 0;
  // With <=, a last line without a newline and an empty file both work. For "a\n" (size 2) the
  // second pass starts at 2, reads an empty line, and sets start to 3, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    std::string why;
    if (!parse_line(text.substr(start, end - start), number, scenario, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    start = end + 1;
  }
  return true;
}
