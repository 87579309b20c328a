// The host scenario player. It reads one journey (tests/scenarios/README.md
// describes the format), and whenever a dialog's thread looks for input it
// plays the next step if that step belongs to the dialog: typing, choosing,
// clicking, closing, checking what is shown, or waiting for a caption or a
// text. Steps run strictly in file order; a watchdog fails a journey that
// stops making progress.
#include "scenario.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialogs_internal.h"
#include "host_control.h"

namespace {

enum Verb {
  Click,
  Type,
  Select,
  Close,
  KeyEnter,
  KeyEscape,
  See,          // see ID "text"
  SeeCaption,   // see caption "text"
  SeeFocus,     // see focus ID
  SeeItems,     // see items ID "a" "b" ...
  SeeSelected,  // see selected ID N
  SeeRange,     // see range ID LOW HIGH
  WaitText,     // wait ID "text"
  WaitCaption,  // wait caption "text"
  Shown,
  Message,    // message "text" "caption"
  WaitTrace,  // wait trace "text": a trace holding the text has passed
};

struct Step {
  int line;
  std::string source;
  int dialog;  // template id; 0 for a message box
  Verb verb;
  int control;
  std::vector<std::string> texts;
  int numbers[2];
};

struct Player {
  bool loaded = false;
  std::vector<Step> steps;
  std::vector<uint32_t> pc_addresses;
  bool pc_given = false;
  bool clock_given = false;
  uint32_t clock_start = 0;
  double clock_speed = 1;
  std::string image_path;
  int timeout_seconds = 20;
};

Player g_player;
std::mutex g_player_lock;
size_t g_cursor = 0;  // guarded by g_player_lock
std::atomic<long long> g_last_progress_ms{0};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- parsing --------------------------------------------------------------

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

bool parse_address(const std::string& text, uint32_t* out) {
  unsigned a, b, c, d;
  char tail;
  if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 ||
      a > 255 || b > 255 || c > 255 || d > 255)
    return false;
  *out = (a << 24) | (b << 16) | (c << 8) | d;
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
  if (verb == "click" && n == 2) {
    step->verb = Click;
    return need_control(1);
  }
  if (verb == "type" && n == 3) {
    step->verb = Type;
    step->texts.push_back(text_of(t[2]));
    return need_control(1);
  }
  if (verb == "select" && n == 3) {
    long long index;
    step->verb = Select;
    if (!parse_number(t[2], &index)) {
      *error = "expected an item index";
      return false;
    }
    step->numbers[0] = (int)index;
    return need_control(1);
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
    long long index;
    step->verb = SeeSelected;
    if (!parse_number(t[3], &index)) {
      *error = "expected an item index";
      return false;
    }
    step->numbers[0] = (int)index;
    return need_control(2);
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

bool parse_line(const std::string& line, int number, Player* p,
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
    step.dialog = -1;  // played from whichever dialog's thread looks first
    step.verb = WaitTrace;
    step.control = 0;
    step.texts = {text_of(t[2])};
    p->steps.push_back(step);
    return true;
  }
  if (head == "message") {
    if (t.size() != 3 || !is_text(t[1]) || !is_text(t[2])) {
      *error = "message \"text\" \"caption\"";
      return false;
    }
    Step step;
    step.line = number;
    step.source = source;
    step.dialog = 0;
    step.verb = Message;
    step.control = 0;
    step.texts = {text_of(t[1]), text_of(t[2])};
    p->steps.push_back(step);
    return true;
  }
  if (head == "pc") {
    p->pc_given = true;
    for (size_t i = 1; i < t.size(); ++i) {
      uint32_t a;
      if (!parse_address(t[i], &a)) {
        *error = "pc: not an IPv4 address: " + t[i];
        return false;
      }
      p->pc_addresses.push_back(a);
    }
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
  // Lines for the runner: the simulated device and the expectations.
  if (head == "device" || head == "expect" || head == "title" ||
      head == "wine" || head == "host" || head == "env")
    return true;
  *error = "unknown line '" + head + "'";
  return false;
}

// ---- playing ---------------------------------------------------------------

void record_step(const Step& s) {
  host_transcript_line("step %d: %s", s.line, s.source.c_str());
}

void record_failure(const Step& s, const std::string& what) {
  host_transcript_line("FAIL %d: %s: %s", s.line, s.source.c_str(), what.c_str());
}

std::string quoted(const std::string& s) { return host_quote(s.c_str()); }

void check_control_known(HWND dialog, const Step& s) {
  if (!host_control_exists(dialog, s.control))
    host_fail_loudly("line %d: dialog %d has no control %d", s.line, s.dialog,
                     s.control);
}

// Plays the step on the dialog; false when it must wait.
bool perform(HWND dialog, const Step& s) {
  switch (s.verb) {
    case Click:
      check_control_known(dialog, s);
      host_user_click(dialog, s.control);
      return true;
    case Type:
      check_control_known(dialog, s);
      host_user_type(dialog, s.control, s.texts[0].c_str());
      return true;
    case Select:
      check_control_known(dialog, s);
      if (!host_user_select(dialog, s.control, s.numbers[0]))
        record_failure(s, "no such item");
      return true;
    case Close:
      host_user_close(dialog);
      return true;
    case KeyEnter:
      host_user_key_enter(dialog);
      return true;
    case KeyEscape:
      host_user_key_escape(dialog);
      return true;
    case Shown:
      return true;
    case See: {
      check_control_known(dialog, s);
      std::string got = host_control_text(dialog, s.control);
      if (got != s.texts[0]) record_failure(s, "shows " + quoted(got));
      return true;
    }
    case SeeCaption: {
      std::string got = host_window_caption(dialog);
      if (got != s.texts[0]) record_failure(s, "caption is " + quoted(got));
      return true;
    }
    case SeeFocus: {
      check_control_known(dialog, s);
      int got = host_focus_id(dialog);
      if (got != s.control)
        record_failure(s, "focus is on " + std::to_string(got));
      return true;
    }
    case SeeItems: {
      check_control_known(dialog, s);
      std::vector<std::string> got = host_combo_items(dialog, s.control);
      if (got != s.texts) {
        std::string shown;
        for (const std::string& item : got) shown += " " + quoted(item);
        record_failure(s, "items are" + shown);
      }
      return true;
    }
    case SeeSelected: {
      check_control_known(dialog, s);
      int got = host_combo_selection(dialog, s.control);
      if (got != s.numbers[0])
        record_failure(s, "selected item is " + std::to_string(got));
      return true;
    }
    case SeeRange: {
      check_control_known(dialog, s);
      int low, high, pos;
      host_progress_state(dialog, s.control, &low, &high, &pos);
      if (low != s.numbers[0] || high != s.numbers[1])
        record_failure(s, "range is " + std::to_string(low) + " " +
                              std::to_string(high));
      return true;
    }
    case WaitText:
      check_control_known(dialog, s);
      return host_control_text(dialog, s.control) == s.texts[0];
    case WaitCaption:
      return host_window_caption(dialog) == s.texts[0];
    case WaitTrace: {
      static char text[1 << 20];
      host_transcript_copy(text, sizeof text);
      std::string wanted = host_quote(s.texts[0].c_str());
      wanted = wanted.substr(1, wanted.size() - 2);  // as the transcript quotes it
      for (const char* line = text; *line;) {
        const char* end = strchr(line, '\n');
        std::string one(line, end ? (size_t)(end - line) : strlen(line));
        if (one.rfind("trace \"", 0) == 0 && one.find(wanted) != std::string::npos)
          return true;
        if (!end) break;
        line = end + 1;
      }
      return false;
    }
    case Message:
      return false;
  }
  return false;
}

bool load(const std::string& text, char* error, int error_size) {
  Player p;
  size_t start = 0;
  int number = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    std::string why;
    if (!parse_line(text.substr(start, end - start), number, &p, &why)) {
      snprintf(error, (size_t)error_size, "line %d: %s", number, why.c_str());
      return false;
    }
    start = end + 1;
  }
  p.loaded = true;
  std::lock_guard<std::mutex> hold(g_player_lock);
  g_player = p;
  g_cursor = 0;
  g_last_progress_ms = now_ms();
  return true;
}

}  // namespace

bool scenario_load_text(const char* text, char* error, int error_size) {
  return load(text, error, error_size);
}

bool scenario_load_file(const char* path, char* error, int error_size) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    snprintf(error, (size_t)error_size, "cannot open %s", path);
    return false;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  return load(text, error, error_size);
}

bool scenario_loaded(void) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  return g_player.loaded;
}

void scenario_unload(void) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  g_player = Player();
  g_cursor = 0;
}

int scenario_pc_addresses(uint32_t* out, int max) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  if (!g_player.pc_given) return -1;
  int n = 0;
  for (uint32_t a : g_player.pc_addresses)
    if (n < max) out[n++] = a;
  return n;
}

bool scenario_clock(uint32_t* start_ms, double* speed) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  *start_ms = g_player.clock_start;
  *speed = g_player.clock_speed;
  return g_player.clock_given;
}

const char* scenario_image_path(void) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  return g_player.image_path.empty() ? nullptr : g_player.image_path.c_str();
}

bool scenario_play_for(HWND dialog) {
  int template_id = host_window_template(dialog);
  if (!template_id || !host_window_visible(dialog)) return false;
  std::lock_guard<std::mutex> hold(g_player_lock);
  if (!g_player.loaded || g_cursor >= g_player.steps.size()) return false;
  const Step& s = g_player.steps[g_cursor];
  if (s.dialog != template_id && s.dialog != -1) return false;
  if (!perform(dialog, s)) return false;
  record_step(s);
  ++g_cursor;
  g_last_progress_ms = now_ms();
  return true;
}

void scenario_message_box(const char* text, const char* caption) {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g_player_lock);
      if (!g_player.loaded) return;
      if (g_cursor >= g_player.steps.size()) {
        host_transcript_line("FAIL message box after the last step: %s",
                             host_quote(text).c_str());
        return;
      }
      const Step& s = g_player.steps[g_cursor];
      if (s.verb == Message) {
        if (s.texts[0] != text || s.texts[1] != caption)
          record_failure(s, "the box says " + quoted(text) + " " + quoted(caption));
        record_step(s);
        ++g_cursor;
        g_last_progress_ms = now_ms();
        return;
      }
    }
    // The box stays up until the journey reaches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void scenario_start_watchdog(void) {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string stuck;
      long long limit;
      {
        std::lock_guard<std::mutex> hold(g_player_lock);
        limit = (long long)g_player.timeout_seconds * 1000;
        if (now_ms() - g_last_progress_ms < limit) continue;
        if (g_cursor < g_player.steps.size()) {
          const Step& s = g_player.steps[g_cursor];
          stuck = "line " + std::to_string(s.line) + " (" + s.source +
                  ") was never played";
        } else {
          stuck = "the run did not end after the last step";
        }
      }
      host_transcript_line("FAIL stuck: %s", stuck.c_str());
      ExitProcess(98);
    }
  }).detach();
}
