// The host scenario player. It reads one journey (tests/scenarios/README.md
// describes the format), and whenever a dialog's thread looks for input it
// plays the next step if that step belongs to the dialog: typing, choosing,
// clicking, closing, checking what is shown, or waiting for a caption or a
// text. Steps run strictly in file order; a watchdog fails a journey that
// stops making progress.
#include "tests/player/scenario.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "tests/player/scenario_file.h"
#include "tests/player/step_check.h"

namespace {

struct Player {
  bool loaded = false;
  ScenarioFile file;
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

// ---- playing ---------------------------------------------------------------

void record_step(const Step& s) {
  host_transcript_line("step %d: %s", s.line, s.source.c_str());
}

void record_failure(const Step& s, const std::string& what) {
  host_transcript_line("FAIL %d: %s: %s", s.line, s.source.c_str(), what.c_str());
}


void check_control_known(HWND dialog, const Step& s) {
  if (!host_control_exists(dialog, s.control))
    host_fail_loudly("line %d: dialog %d has no control %d", s.line, s.dialog,
                     s.control);
}

// The dialog as check_step reads it, from the headless dialog manager.
std::string view_caption(void* dialog) { return host_window_caption((HWND)dialog); }
std::string view_text(void* dialog, int id) {
  return host_control_text((HWND)dialog, id);
}
int view_focus(void* dialog) { return host_focus_id((HWND)dialog); }
bool view_items(void* dialog, int id, std::vector<std::string>* items) {
  *items = host_combo_items((HWND)dialog, id);
  return true;
}
int view_selection(void* dialog, int id) {
  return host_combo_selection((HWND)dialog, id);
}
void view_range(void* dialog, int id, int* low, int* high) {
  int pos;
  host_progress_state((HWND)dialog, id, low, high, &pos);
}

bool trace_seen(const std::string& text) {
  std::string wanted = quote_text(text);
  wanted = wanted.substr(1, wanted.size() - 2);  // as the transcript quotes it
  std::string transcript = host_transcript_text();
  size_t start = 0;
  while (start < transcript.size()) {
    size_t end = transcript.find('\n', start);
    if (end == std::string::npos) end = transcript.size();
    std::string line = transcript.substr(start, end - start);
    if (line.rfind("trace \"", 0) == 0 && line.find(wanted) != std::string::npos)
      return true;
    start = end + 1;
  }
  return false;
}

// Plays the step on the dialog; false when it must wait.
bool perform(HWND dialog, const Step& s) {
  if (step_names_control(s)) check_control_known(dialog, s);
  DialogView view = {dialog,     view_caption,   view_text, view_focus,
                     view_items, view_selection, view_range};
  CheckPlay checked = play_check(s, view, record_failure);
  if (checked != CheckNotPlayed) return checked == CheckDone;
  switch (s.verb) {
    case Click:
    case Press:  // the headless dialog manager posts every click
      host_user_click(dialog, s.control);
      return true;
    case Type:
      host_user_type(dialog, s.control, s.texts[0].c_str());
      return true;
    case Select:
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
    case WaitTrace:
      return trace_seen(s.texts[0]);
    case ClockSpeed:
      host_clock_set_speed(s.numbers[0] / 1000.0);
      return true;
    default:
      return false;  // a message step is played by the box
  }
}

// The player as the dialog manager's user.
const HostUser kScenarioUser = {scenario_play_for, scenario_message_box};

bool load_parsed(Player& p) {
  p.loaded = true;
  host_set_user(&kScenarioUser);
  std::lock_guard<std::mutex> hold(g_player_lock);
  g_player = p;
  g_cursor = 0;
  g_last_progress_ms = now_ms();
  return true;
}

}  // namespace

bool scenario_load_text(const char* text, char* error, int error_size) {
  Player p;
  std::string why;
  if (!parse_scenario_text(text, &p.file, &why)) {
    snprintf(error, (size_t)error_size, "%s", why.c_str());
    return false;
  }
  return load_parsed(p);
}

bool scenario_load_file(const char* path, char* error, int error_size) {
  Player p;
  std::string why;
  if (!read_scenario_file(path, &p.file, &why)) {
    snprintf(error, (size_t)error_size, "%s", why.c_str());
    return false;
  }
  return load_parsed(p);
}

void scenario_unload(void) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  g_player = Player();
  g_cursor = 0;
}

int scenario_pc_addresses(uint32_t* out, int max) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  if (!g_player.file.pc_given) return -1;
  int n = 0;
  for (uint32_t a : g_player.file.pc_addresses)
    if (n < max) out[n++] = a;
  return n;
}

bool scenario_clock(uint32_t* start_ms, double* speed) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  *start_ms = g_player.file.clock_start;
  *speed = g_player.file.clock_speed;
  return g_player.file.clock_given;
}

const char* scenario_image_path(void) {
  std::lock_guard<std::mutex> hold(g_player_lock);
  return g_player.file.image_path.empty() ? nullptr : g_player.file.image_path.c_str();
}

bool scenario_play_for(HWND dialog) {
  int template_id = host_window_template(dialog);
  if (!template_id || !host_window_visible(dialog)) return false;
  std::lock_guard<std::mutex> hold(g_player_lock);
  if (!g_player.loaded || g_cursor >= g_player.file.steps.size()) return false;
  const Step& s = g_player.file.steps[g_cursor];
  if (s.dialog != template_id && s.dialog != kAnyDialog) return false;
  if (!perform(dialog, s)) return false;
  record_step(s);
  ++g_cursor;
  g_last_progress_ms = now_ms();
  return true;
}

// The button the step presses: the one it names, else the box's only one.
// A step that names no button of a box with several, or one the box does
// not have, fails (the box is then closed with its first button).
static int button_for(const Step& s, UINT type) {
  int buttons[3];
  int count = host_message_box_buttons(type, buttons);
  if (s.control == 0) {
    if (count != 1)
      record_failure(s, "the box has " + std::to_string(count) +
                            " buttons: name the one to press");
    return buttons[0];
  }
  for (int i = 0; i < count; ++i)
    if (buttons[i] == s.control) return s.control;
  record_failure(s, "the box has no button " + std::to_string(s.control));
  return buttons[0];
}

int scenario_message_box(const char* text, const char* caption, UINT type) {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g_player_lock);
      int buttons[3];
      host_message_box_buttons(type, buttons);
      if (!g_player.loaded) return buttons[0];
      if (g_cursor >= g_player.file.steps.size()) {
        host_transcript_line("FAIL message box after the last step: %s",
                             host_quote(text).c_str());
        return buttons[0];
      }
      const Step& s = g_player.file.steps[g_cursor];
      if (s.verb == Message) {
        if (s.texts[0] != text || s.texts[1] != caption)
          record_failure(s, "the box says " + quote_text(text) + " " + quote_text(caption));
        int pressed = button_for(s, type);
        record_step(s);
        ++g_cursor;
        g_last_progress_ms = now_ms();
        return pressed;
      }
    }
    // The box stays up until the journey reaches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Progress is a step played or a line added to the transcript: a journey
// that a loaded machine slows down (a transfer under a sanitizer) is still
// under way, while one that waits for what never comes adds nothing.
void scenario_start_watchdog(void) {
  std::thread([] {
    size_t transcript_seen = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      size_t transcript_now = host_transcript_copy(nullptr, 0);
      std::string stuck;
      long long limit;
      {
        std::lock_guard<std::mutex> hold(g_player_lock);
        if (transcript_now != transcript_seen) {
          transcript_seen = transcript_now;
          g_last_progress_ms = now_ms();
          continue;
        }
        limit = (long long)g_player.file.timeout_seconds * 1000;
        if (now_ms() - g_last_progress_ms < limit) continue;
        if (g_cursor < g_player.file.steps.size()) {
          const Step& s = g_player.file.steps[g_cursor];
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
