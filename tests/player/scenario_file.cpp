// Reads the scenario language into steps and set-up values (see
// scenario_file.h); shared by the host player and the Wine robot.
#include "tests/player/scenario_file.h"

#include <stdio.h>
#include <stdlib.h>

namespace {


bool tokenize(const std::string& line, std::vector<std::string>* out,
              std::string* error) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      return true;
    } else if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < line.size()) {
          char e = line[i++];
          switch (e) {
            case 'r': text += '\r'; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            default: text += e;
          }
        } else {
          text += d;
        }
      }
      if (!closed) {
        *error = "unterminated text";
        return false;
      }
      out->push_back("\"" + text);  // a leading quote marks a text token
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

bool is_text(const std::string& token) { return !token.empty() && token[0] == '"'; }
std::string text_of(const std::string& token) {
  return is_text(token) ? token.substr(1) : token;
}

bool parse_number(const std::string& token, long long* out) {
  if (token.empty()) return false;
  char* end = nullptr;
  long long v = strtoll(token.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

bool parse_control(const std::string& token, int* out) {
  if (token == "IDOK") {
    *out = 1;
    return true;
  }
  if (token == "IDCANCEL") {
    *out = 2;
    return true;
  }
  long long v;
  if (!parse_number(token, &v)) return false;
  *out = (int)v;
  return true;
}

// The buttons a message step may name: the box's own ids.
bool parse_button(const std::string& token, int* out) {
  static const struct {
    const char* name;
    int id;
  } kButtons[] = {{"IDOK", 1}, {"IDCANCEL", 2}, {"IDYES", 6}, {"IDNO", 7}};
  for (const auto& button : kButtons) {
    if (token == button.name) {
      *out = button.id;
      return true;
    }
  }
  return false;
}

bool parse_address(const std::string& text, uint32_t* out) {
  uint32_t address = 0;
  int fields = 0;
  size_t i = 0;
  while (fields < 4) {
    uint32_t value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + (uint32_t)(text[i++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    address = address << 8 | value;
    if (++fields < 4 && (i >= text.size() || text[i++] != '.')) return false;
  }
  if (i != text.size()) return false;
  *out = address;
  return true;
}

// A PC address: A.B.C.D on lo (bits 0), or A.B.C.D/BITS on a card of its
// own with a mask of BITS ones.
bool parse_pc_address(const std::string& text, uint32_t* address, int* bits) {
  size_t slash = text.find('/');
  *bits = 0;
  if (slash != std::string::npos) {
    long long value;
    if (!parse_number(text.substr(slash + 1), &value) || value < 1 ||
        value > 32 || text[slash + 1] == '+' || text[slash + 1] == '-')
      return false;
    *bits = (int)value;
  }
  return parse_address(text.substr(0, slash), address);
}

// A line for the runner, checked here so that a mistake in it is reported
// as early as any other.
bool read_runner_line(const std::vector<std::string>& t, int number,
                      ScenarioFile* p, std::string* error) {
  const std::string& head = t[0];
  size_t n = t.size();
  bool ok = true;
  if (head == "expect") ok = n >= 2;
  if (head == "host") ok = n == 2 && t[1] == "only";
  if (head == "env") ok = n == 2 && t[1].find('=') != std::string::npos;
  if (head == "hold") ok = n == 3 && t[1] == "udp" && t[2].find(':') != std::string::npos;
  if (head == "faults")
    for (size_t i = 1; i < n; ++i) ok = ok && t[i].find('=') != std::string::npos;
  if (!ok) {
    *error = head == "expect"   ? "expect WHAT ..."
             : head == "host"   ? "host only"
             : head == "env"    ? "env NAME=VALUE"
             : head == "faults" ? "faults KEY=VALUE ..."
                                : "hold udp ADDRESS:PORT";
    return false;
  }
  RunnerLine line;
  line.line = number;
  line.keyword = head;
  for (size_t i = 1; i < n; ++i) line.words.push_back(text_of(t[i]));
  p->runner_lines.push_back(line);
  return true;
}

// A step line: "T: verb args...".
bool parse_step(int dialog, const std::vector<std::string>& t, Step* step,
                std::string* error) {
  step->dialog = dialog;
  step->control = 0;
  step->numbers[0] = step->numbers[1] = 0;
  if (t.empty()) {
    *error = "missing action";
    return false;
  }
  const std::string& verb = t[0];
  size_t n = t.size();
  auto need_control = [&](size_t at) {
    if (at < n && parse_control(t[at], &step->control)) return true;
    *error = "expected a control id";
    return false;
  };
  // An item index (select, see selected) into numbers[0].
  auto need_index = [&](size_t at) {
    long long index;
    if (at < n && parse_number(t[at], &index)) {
      step->numbers[0] = (int)index;
      return true;
    }
    *error = "expected an item index";
    return false;
  };
  if (verb == "click" && n == 2) {
    step->verb = Click;
    return need_control(1);
  }
  if (verb == "press" && n == 2) {
    step->verb = Press;
    return need_control(1);
  }
  if (verb == "type" && n == 3) {
    step->verb = Type;
    step->texts.push_back(text_of(t[2]));
    return need_control(1);
  }
  if (verb == "select" && n == 3) {
    step->verb = Select;
    return need_index(2) && need_control(1);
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
  if ((verb == "see" || verb == "wait") && n == 3 && t[1] == "caption") {
    step->verb = verb == "see" ? SeeCaption : WaitCaption;
    step->texts.push_back(text_of(t[2]));
    return true;
  }
  if (verb == "see" && n == 3 && t[1] == "focus") {
    step->verb = SeeFocus;
    return need_control(2);
  }
  if (verb == "see" && n >= 3 && t[1] == "items") {
    step->verb = SeeItems;
    for (size_t i = 3; i < n; ++i) step->texts.push_back(text_of(t[i]));
    return need_control(2);
  }
  if (verb == "see" && n == 4 && t[1] == "selected") {
    step->verb = SeeSelected;
    return need_index(3) && need_control(2);
  }
  if (verb == "see" && n == 5 && t[1] == "range") {
    long long low, high;
    step->verb = SeeRange;
    if (!parse_number(t[3], &low) || !parse_number(t[4], &high)) {
      *error = "expected the range's low and high ends";
      return false;
    }
    step->numbers[0] = (int)low;
    step->numbers[1] = (int)high;
    return need_control(2);
  }
  if ((verb == "see" || verb == "wait") && n == 3 && is_text(t[2])) {
    step->verb = verb == "see" ? See : WaitText;
    step->texts.push_back(text_of(t[2]));
    return need_control(1);
  }
  *error = "unknown action '" + verb + "' or wrong arguments";
  return false;
}

bool parse_line(const std::string& line, int number, ScenarioFile* p,
                std::string* error) {
  std::vector<std::string> t;
  if (!tokenize(line, &t, error)) return false;
  if (t.empty()) return true;
  const std::string& head = t[0];
  std::string source = line;
  while (!source.empty() && (source.back() == '\r' || source.back() == ' '))
    source.pop_back();

  if (head.size() > 1 && head.back() == ':') {
    long long dialog;
    if (!parse_number(head.substr(0, head.size() - 1), &dialog)) {
      *error = "a step begins with a dialog's template id and ':'";
      return false;
    }
    Step step;
    step.line = number;
    step.source = source;
    if (!parse_step((int)dialog, std::vector<std::string>(t.begin() + 1, t.end()),
                    &step, error))
      return false;
    p->steps.push_back(step);
    return true;
  }
  if (head == "wait" && t.size() == 3 && t[1] == "trace" && is_text(t[2])) {
    Step step;
    step.line = number;
    step.source = source;
    step.dialog = kAnyDialog;  // played from whichever dialog looks first
    step.verb = WaitTrace;
    step.control = 0;
    step.texts = {text_of(t[2])};
    p->steps.push_back(step);
    return true;
  }
  if (head == "message") {
    int button = 0;
    if (t.size() < 3 || t.size() > 4 || !is_text(t[1]) || !is_text(t[2]) ||
        (t.size() == 4 && !parse_button(t[3], &button))) {
      *error = "message \"text\" \"caption\" [IDOK|IDCANCEL|IDYES|IDNO]";
      return false;
    }
    Step step;
    step.line = number;
    step.source = source;
    step.dialog = kMessageBoxDialog;
    step.verb = Message;
    step.control = button;
    step.texts = {text_of(t[1]), text_of(t[2])};
    p->steps.push_back(step);
    return true;
  }
  if (head == "pc") {
    p->pc_given = true;
    for (size_t i = 1; i < t.size(); ++i) {
      uint32_t a;
      int bits;
      if (!parse_pc_address(t[i], &a, &bits)) {
        *error = "pc: not an IPv4 address (A.B.C.D, or A.B.C.D/BITS for a "
                 "card of its own, BITS 1 to 32): " + t[i];
        return false;
      }
      p->pc_addresses.push_back(a);
      p->pc_mask_bits.push_back(bits);
    }
    return true;
  }
  if (head == "clock" && t.size() == 3 && t[1] == "speed") {
    char* end = nullptr;
    double speed = strtod(t[2].c_str(), &end);
    if (end == t[2].c_str() || *end || !(speed > 0) || speed > 1e6) {
      *error = "clock speed FACTOR";
      return false;
    }
    Step step;
    step.line = number;
    step.source = source;
    step.dialog = kAnyDialog;
    step.verb = ClockSpeed;
    step.control = 0;
    step.numbers[0] = (int)(speed * 1000 + 0.5);
    step.numbers[1] = 0;
    p->steps.push_back(step);
    return true;
  }
  if (head == "clock") {
    p->clock_given = true;
    for (size_t i = 1; i < t.size(); ++i) {
      const std::string& kv = t[i];
      if (kv.rfind("start=", 0) == 0) {
        p->clock_start = (uint32_t)strtoull(kv.c_str() + 6, nullptr, 10);
      } else if (kv.rfind("speed=", 0) == 0) {
        p->clock_speed = strtod(kv.c_str() + 6, nullptr);
      } else {
        *error = "clock start=MS speed=FACTOR";
        return false;
      }
    }
    return true;
  }
  if (head == "image" && t.size() == 2) {
    p->image_path = text_of(t[1]);
    return true;
  }
  if (head == "timeout" && t.size() == 2) {
    long long s;
    if (!parse_number(t[1], &s) || s <= 0) {
      *error = "timeout SECONDS";
      return false;
    }
    p->timeout_seconds = (int)s;
    return true;
  }
  if (head == "device" || head == "expect" || head == "host" ||
      head == "env" || head == "hold" || head == "faults")
    return read_runner_line(t, number, p, error);
  *error = "unknown line '" + head + "'";
  return false;
}

}  // namespace

bool parse_scenario_text(const std::string& text, ScenarioFile* out,
                         std::string* error) {
  ScenarioFile p;
  size_t start = 0;
  int number = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    std::string why;
    if (!parse_line(text.substr(start, end - start), number, &p, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    start = end + 1;
  }
  *out = p;
  return true;
}

namespace {

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

std::string json_address(uint32_t address) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff,
           (address >> 8) & 0xff, address & 0xff);
  return json_text(text);
}

}  // namespace

std::string describe_scenario(const ScenarioFile& file) {
  std::string out = "{\"steps\": [";
  for (size_t i = 0; i < file.steps.size(); ++i)
    out += (i ? ", " : "") + std::to_string(file.steps[i].line);
  out += "], \"pc\": ";
  if (file.pc_given) {
    out += "[";
    for (size_t i = 0; i < file.pc_addresses.size(); ++i)
      out += (i ? ", " : "") + json_address(file.pc_addresses[i]);
    out += "]";
  } else {
    out += "null";
  }
  out += ", \"cards\": [";
  bool first_card = true;
  for (size_t i = 0; i < file.pc_addresses.size(); ++i) {
    if (file.pc_mask_bits[i] == 0) continue;
    out += std::string(first_card ? "" : ", ") + "{\"address\": " +
           json_address(file.pc_addresses[i]) +
           ", \"bits\": " + std::to_string(file.pc_mask_bits[i]) + "}";
    first_card = false;
  }
  out += "]";
  char clock[64];
  snprintf(clock, sizeof clock, "{\"start\": %u, \"speed\": %.17g}",
           (unsigned)file.clock_start, file.clock_speed);
  out += std::string(", \"clock\": ") + (file.clock_given ? clock : "null");
  out += ", \"image\": " + (file.image_path.empty() ? std::string("null")
                                                    : json_text(file.image_path));
  out += ", \"timeout\": " + std::to_string(file.timeout_seconds);
  out += ", \"runner\": [";
  for (size_t i = 0; i < file.runner_lines.size(); ++i) {
    const RunnerLine& r = file.runner_lines[i];
    out += std::string(i ? ", " : "") + "{\"line\": " + std::to_string(r.line) +
           ", \"keyword\": " + json_text(r.keyword) + ", \"words\": [";
    for (size_t j = 0; j < r.words.size(); ++j)
      out += (j ? ", " : "") + json_text(r.words[j]);
    out += "]}";
  }
  return out + "]}";
}

bool read_scenario_file(const char* path, ScenarioFile* out, std::string* error) {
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
  return parse_scenario_text(text, out, error);
}
