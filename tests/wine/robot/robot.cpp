// The robot: plays one scenario against the real exe running under the same
// Wine prefix, as a user would, and writes what it saw as a transcript in
// the host player's format (open, message, step, FAIL lines).
//
//   orva_robot.exe SCENARIO TRANSCRIPT SCREENSHOT_DIR [--trace FILE]
//                  [--timeout SECONDS] [--watch]
//
// Steps run strictly in file order. A dialog is any visible top-level
// window of class "#32770" of another process; it is named by the template
// whose full set of control ids it carries, or as a message box by that
// shape; a window that went before it matched either is noted as unnamed.
// The first time the robot names a window it waits until its texts stop
// changing, saves a screenshot NN-T.bmp and writes its open (or message)
// line. A journey that makes no progress for the time-out fails
// as stuck. After the last step the robot watches until the exe has ended.
// With --watch it plays nothing: a person drives the dialogs, and the robot
// only notes and photographs what appears, until the exe ends or the
// time-out has passed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/wine/robot/robot.h"

namespace {

const DWORD kPollMs = 5;
const DWORD kSettleMs = 150;
const DWORD kSettleLimitMs = 2000;
const DWORD kActionLimitMs = 5000;
const DWORD kKeyEffectMs = 500;

// The template id of a window that went before it could be named.
const int kUnnamed = -1;

// One window of the exe, from the first time it was seen.
struct Seen {
  HWND window;
  int template_id;  // 0 for a message box, kUnnamed
  int order;        // 1, 2, ... in the order first seen
  DWORD thread;
  bool handled;  // a message box the journey has answered
};

struct Robot {
  ScenarioFile scenario;
  FILE* transcript = nullptr;
  std::string screenshot_dir;
  std::string trace_path;
  DWORD timeout_ms = 20000;
  std::vector<Seen> seen;
  int order_at_last_step = 0;
  DWORD last_progress = 0;
  HANDLE exe = nullptr;  // the exe's process, once a window of it was seen
  bool failed = false;
  bool watch_only = false;
};

Robot g_robot;

void write_line(const std::string& line) {
  fprintf(g_robot.transcript, "%s\n", line.c_str());
  fflush(g_robot.transcript);
  if (line.compare(0, 4, "FAIL") == 0) g_robot.failed = true;
}

void record_failure(const Step& s, const std::string& what) {
  write_line("FAIL " + std::to_string(s.line) + ": " + s.source + ": " + what);
}

bool is_exe_dialog(HWND window) {
  if (!IsWindowVisible(window) || class_of(window) != "#32770") return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid != GetCurrentProcessId();
}

BOOL CALLBACK collect_dialog(HWND window, LPARAM list) {
  if (is_exe_dialog(window))
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

std::vector<HWND> visible_dialogs() {
  std::vector<HWND> windows;
  EnumWindows(collect_dialog, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// A dialog can come and go between two looks of the player (the connecting
// dialog of a fast exchange lasts a few milliseconds), so a thread of its
// own looks every millisecond and names each new window while it still
// exists. A window is named only from what it positively is: a dialog of
// ours by its template's full set of control ids, a message box by its own
// shape. One caught while it is being built or torn down matches neither;
// it is looked at again until it matches, and one that went before it ever
// matched is noted as unnamed, never taken for a message box.
enum SightingKind { SeenDialog, SeenMessageBox, SeenUnnamed };

struct Sighting {
  HWND window;
  SightingKind kind;
  int template_id;  // for a dialog
  std::string caption;
  std::string text;  // a message box's text
};

CRITICAL_SECTION g_sightings_lock;
std::vector<Sighting> g_sightings;  // written by the lookout thread

void add_sighting(const Sighting& s) {
  EnterCriticalSection(&g_sightings_lock);
  g_sightings.push_back(s);
  LeaveCriticalSection(&g_sightings_lock);
}

// Names the window if it now matches a template or the message-box shape.
bool name_window(HWND window) {
  Sighting s;
  s.window = window;
  s.template_id = recognise_template(window);
  if (s.template_id) {
    s.kind = SeenDialog;
  } else if (looks_like_message_box(window)) {
    s.kind = SeenMessageBox;
    s.text = message_box_text(window);
  } else {
    return false;
  }
  s.caption = caption_of(window);
  add_sighting(s);
  return true;
}

bool contains(const std::vector<HWND>& list, HWND window) {
  for (HWND w : list)
    if (w == window) return true;
  return false;
}

DWORD WINAPI lookout(LPVOID) {
  std::vector<HWND> named;
  // Windows seen that matched nothing yet, with the caption last read.
  std::vector<std::pair<HWND, std::string>> pending;
  for (;;) {
    std::vector<HWND> visible = visible_dialogs();
    for (HWND window : visible) {
      if (contains(named, window)) continue;
      if (name_window(window)) {
        named.push_back(window);
        continue;
      }
      bool known = false;
      for (auto& p : pending)
        if (p.first == window) {
          known = true;
          std::string caption = caption_of(window);
          if (!caption.empty()) p.second = caption;
        }
      if (!known) pending.push_back({window, caption_of(window)});
    }
    for (size_t i = 0; i < pending.size();) {
      HWND window = pending[i].first;
      if (contains(named, window)) {
        pending.erase(pending.begin() + (long)i);
      } else if (!contains(visible, window) || !IsWindow(window)) {
        Sighting s;
        s.window = window;
        s.kind = SeenUnnamed;
        s.template_id = 0;
        s.caption = pending[i].second;
        add_sighting(s);
        pending.erase(pending.begin() + (long)i);
      } else {
        ++i;
      }
    }
    Sleep(1);
  }
}

Seen* find_seen(HWND window) {
  for (Seen& s : g_robot.seen)
    if (s.window == window) return &s;
  return nullptr;
}

// Everything a window shows, to tell when it has stopped changing.
std::string appearance(HWND window) {
  std::string all = caption_of(window);
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    all += "\x01" + window_text(c);
  return all;
}

void wait_until_settled(HWND window) {
  DWORD start = GetTickCount();
  std::string last = appearance(window);
  DWORD stable_since = GetTickCount();
  while (IsWindow(window) && GetTickCount() - start < kSettleLimitMs) {
    Sleep(25);
    std::string now = appearance(window);
    if (now != last) {
      last = now;
      stable_since = GetTickCount();
    } else if (GetTickCount() - stable_since >= kSettleMs) {
      return;
    }
  }
}

void take_screenshot(const Seen& s) {
  if (g_robot.screenshot_dir.empty()) return;
  char name[64];
  if (s.template_id)
    snprintf(name, sizeof name, "\\%02d-%d.bmp", s.order, s.template_id);
  else
    snprintf(name, sizeof name, "\\%02d-message.bmp", s.order);
  std::string path = g_robot.screenshot_dir + name;
  if (!save_screenshot(s.window, path.c_str()))
    fprintf(stderr, "robot: no screenshot %s\n", path.c_str());
}

void remember_exe(HWND window) {
  if (g_robot.exe) return;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  g_robot.exe = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
}

bool exe_has_ended() {
  return g_robot.exe && WaitForSingleObject(g_robot.exe, 0) == WAIT_OBJECT_0;
}

// Notes every window that is new since the last look: once it has
// settled, its screenshot and its line; a window already gone gets its
// line from what the lookout saw.
void look_at_screen() {
  std::vector<Sighting> sightings;
  EnterCriticalSection(&g_sightings_lock);
  sightings = g_sightings;
  LeaveCriticalSection(&g_sightings_lock);
  for (const Sighting& sighting : sightings) {
    HWND window = sighting.window;
    if (find_seen(window)) continue;
    remember_exe(window);
    bool present = sighting.kind != SeenUnnamed && IsWindow(window) &&
                   IsWindowVisible(window);
    if (present) wait_until_settled(window);
    present = IsWindow(window);
    Seen s;
    s.window = window;
    s.template_id = sighting.kind == SeenDialog ? sighting.template_id
                    : sighting.kind == SeenMessageBox ? 0
                                                      : kUnnamed;
    s.order = (int)g_robot.seen.size() + 1;
    s.thread = present ? GetWindowThreadProcessId(window, nullptr) : 0;
    s.handled = !present || sighting.kind == SeenUnnamed;
    g_robot.seen.push_back(s);
    if (sighting.kind == SeenUnnamed) {
      // Gone before it matched anything: nothing to photograph or answer.
      write_line("unnamed " + quoted(sighting.caption));
      continue;
    }
    if (present) take_screenshot(s);
    std::string caption = present ? caption_of(window) : sighting.caption;
    if (caption.empty()) caption = sighting.caption;
    if (sighting.kind == SeenDialog) {
      write_line("open " + std::to_string(s.template_id) + " " + quoted(caption));
    } else {
      std::string text = present ? message_box_text(window) : "";
      if (text.empty()) text = sighting.text;
      write_line("message " + quoted(text) + " " + quoted(caption));
    }
  }
}

bool on_screen(const Seen& s) {
  return IsWindow(s.window) && IsWindowVisible(s.window);
}

// The newest visible window of that template (0: an unanswered message box).
Seen* visible_window_of(int template_id) {
  for (size_t i = g_robot.seen.size(); i-- > 0;) {
    Seen& s = g_robot.seen[i];
    if (s.template_id == template_id && on_screen(s) &&
        !(template_id == 0 && s.handled))
      return &g_robot.seen[i];
  }
  return nullptr;
}

bool new_window_since(size_t count) {
  look_at_screen();
  return g_robot.seen.size() > count;
}

void CALLBACK on_sent(HWND, UINT, ULONG_PTR done, LRESULT) {
  *reinterpret_cast<bool*>(done) = true;
}

// Sends a message that may start something modal in the exe (a message box
// opened by the click): waits until the exe has handled it, a new window
// appeared, or the target went away, at most 5 s.
void send_and_follow(HWND target, UINT message, WPARAM wparam, LPARAM lparam) {
  size_t count = g_robot.seen.size();
  bool done = false;
  if (!SendMessageCallbackA(target, message, wparam, lparam, on_sent,
                            reinterpret_cast<ULONG_PTR>(&done))) {
    send_with_timeout(target, message, wparam, lparam);
    return;
  }
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kActionLimitMs) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    if (done || !IsWindow(target) || new_window_since(count)) return;
    Sleep(kPollMs);
  }
}

// Keys go to the focused control through the thread's queue, so that the
// dialog's message loop handles them as a user's keys. The robot cannot see
// when they were taken from the queue; it waits for their effect (the
// dialog gone or a new window) for a short while.
void press_key(HWND dialog, DWORD thread, WPARAM key, UINT scan_code) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  HWND target = dialog;
  if (GetGUIThreadInfo(thread, &info) && info.hwndFocus) target = info.hwndFocus;
  LPARAM down = 1 | ((LPARAM)scan_code << 16);
  LPARAM up = down | (1L << 30) | (1L << 31);
  size_t count = g_robot.seen.size();
  PostMessageA(target, WM_KEYDOWN, key, down);
  PostMessageA(target, WM_KEYUP, key, up);
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kKeyEffectMs) {
    if (!IsWindow(dialog) || !IsWindowVisible(dialog) || new_window_since(count))
      return;
    Sleep(kPollMs);
  }
}

// A mouse click on the button as the window system delivers it: posted to
// the button's queue, so that it takes effect only when the exe's thread
// takes its messages (a sent BM_CLICK is handled in any message call).
// The robot waits for the effect (the dialog gone or a new window) for a
// short while.
void press_button(HWND dialog, HWND button) {
  RECT area;
  GetClientRect(button, &area);
  LPARAM middle = MAKELPARAM(area.right / 2, area.bottom / 2);
  size_t count = g_robot.seen.size();
  PostMessageA(button, WM_LBUTTONDOWN, MK_LBUTTON, middle);
  PostMessageA(button, WM_LBUTTONUP, 0, middle);
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kKeyEffectMs) {
    if (!IsWindow(dialog) || !IsWindowVisible(dialog) || new_window_since(count))
      return;
    Sleep(kPollMs);
  }
}

int focused_control_id(HWND dialog, DWORD thread) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(thread, &info) || !info.hwndFocus) return 0;
  // The focus may be on a part of a control (an address field's edit).
  for (HWND w = info.hwndFocus; w; w = GetParent(w))
    if (GetParent(w) == dialog) return control_id(w);
  return 0;
}

// The items are read with the wide messages: across processes Wine hands
// the narrow CB_GETLBTEXT's buffer back in wide characters.
bool combo_items(HWND combo, std::vector<std::string>* items) {
  DWORD_PTR count = 0;
  if (!SendMessageTimeoutW(combo, CB_GETCOUNT, 0, 0, SMTO_NORMAL,
                           kActionLimitMs, &count) ||
      (LRESULT)count < 0)
    return false;
  for (DWORD_PTR i = 0; i < count; ++i) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(combo, CB_GETLBTEXTLEN, (WPARAM)i, 0, SMTO_NORMAL,
                             kActionLimitMs, &length) ||
        (LRESULT)length < 0)
      return false;
    std::vector<wchar_t> text((size_t)length + 2, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(combo, CB_GETLBTEXT, (WPARAM)i,
                             (LPARAM)text.data(), SMTO_NORMAL, kActionLimitMs,
                             &copied))
      return false;
    char narrow[1024] = "";
    WideCharToMultiByte(CP_ACP, 0, text.data(), -1, narrow, (int)sizeof narrow,
                        nullptr, nullptr);
    items->push_back(narrow);
  }
  return true;
}

// What the trace line of an OutputDebugStringA text looks like in Wine's
// debug output: the text between quotes, with \n, \r, \t, \" and \\.
std::string as_wine_writes(const std::string& text) {
  std::string written = quote_text(text);
  return written.substr(1, written.size() - 2);
}

bool trace_seen(const std::string& wanted) {
  if (g_robot.trace_path.empty()) return false;
  FILE* f = fopen(g_robot.trace_path.c_str(), "rb");
  if (!f) return false;
  std::string text;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  std::string needle = as_wine_writes(wanted);
  const char* marker = "OutputDebugStringA \"";
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at + strlen(marker),
                                   end == std::string::npos ? std::string::npos
                                                            : end - at - strlen(marker));
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

HWND control_or_fail(HWND dialog, const Step& s) {
  HWND c = child_with_id(dialog, s.control);
  if (!c)
    record_failure(s, "dialog " + std::to_string(s.dialog) + " has no control " +
                          std::to_string(s.control));
  return c;
}

// The dialog as check_step reads it, across processes.
HWND view_window(void* seen) { return ((const Seen*)seen)->window; }
std::string view_caption(void* seen) { return caption_of(view_window(seen)); }
std::string view_text(void* seen, int id) {
  return window_text(child_with_id(view_window(seen), id));
}
int view_focus(void* seen) {
  return focused_control_id(view_window(seen), ((const Seen*)seen)->thread);
}
bool view_items(void* seen, int id, std::vector<std::string>* items) {
  return combo_items(child_with_id(view_window(seen), id), items);
}
int view_selection(void* seen, int id) {
  LRESULT got = CB_ERR;
  send_with_timeout(child_with_id(view_window(seen), id), CB_GETCURSEL, 0, 0, &got);
  return (int)got;
}
void view_range(void* seen, int id, int* low, int* high) {
  HWND bar = child_with_id(view_window(seen), id);
  LRESULT low_end = 0, high_end = 0;
  send_with_timeout(bar, WM_USER + 7 /* PBM_GETRANGE */, TRUE, 0, &low_end);
  send_with_timeout(bar, WM_USER + 7, FALSE, 0, &high_end);
  *low = (int)low_end;
  *high = (int)high_end;
}

// Types as a user does: an IP-address control takes its text whole (or is
// cleared), any other edit character by character, so that its own rules
// (such as upper case) apply.
void type_into(HWND c, const std::string& text) {
  if (class_of(c) == "SysIPAddress32") {
    if (text.empty())
      send_with_timeout(c, WM_USER + 100 /* IPM_CLEARADDRESS */, 0, 0);
    else
      send_with_timeout(c, WM_SETTEXT, 0, (LPARAM)text.c_str());
    return;
  }
  send_with_timeout(c, WM_SETTEXT, 0, (LPARAM) "");
  for (char ch : text) send_with_timeout(c, WM_CHAR, (WPARAM)(unsigned char)ch, 1);
}

// Plays a step on the dialog; false when it must wait.
bool perform(const Seen& d, const Step& s) {
  HWND dialog = d.window;
  HWND c = nullptr;
  if (step_names_control(s) && !(c = control_or_fail(dialog, s))) return true;
  DialogView view = {(void*)&d, view_caption,   view_text, view_focus,
                     view_items, view_selection, view_range};
  CheckPlay checked = play_check(s, view, record_failure);
  if (checked != CheckNotPlayed) return checked == CheckDone;
  switch (s.verb) {
    case Click:
      send_and_follow(c, BM_CLICK, 0, 0);
      return true;
    case Press:
      press_button(dialog, c);
      return true;
    case Type:
      type_into(c, s.texts[0]);
      return true;
    case Select: {
      LRESULT result = CB_ERR;
      send_with_timeout(c, CB_SETCURSEL, (WPARAM)s.numbers[0], 0, &result);
      if (result == CB_ERR || result != s.numbers[0]) {
        record_failure(s, "no such item");
        return true;
      }
      send_and_follow(dialog, WM_COMMAND,
                      MAKEWPARAM(s.control, CBN_SELCHANGE), (LPARAM)c);
      return true;
    }
    case Close:
      send_and_follow(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
      return true;
    case KeyEnter:
      press_key(dialog, d.thread, VK_RETURN, 0x1C);
      return true;
    case KeyEscape:
      press_key(dialog, d.thread, VK_ESCAPE, 0x01);
      return true;
    case Shown:
      return true;
    default:
      return false;  // message and trace steps are played elsewhere
  }
}

// The box's buttons that the user can see (a system may keep the others
// of its template hidden), in the order of its child windows.
std::vector<HWND> message_box_buttons(HWND box) {
  std::vector<HWND> buttons;
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (class_of(c) == "Button" && IsWindowVisible(c)) buttons.push_back(c);
  return buttons;
}

// Presses the button and waits until the box has gone.
void press_message_box_button(HWND box, HWND button) {
  if (button)
    send_and_follow(button, BM_CLICK, 0, 0);
  else
    send_and_follow(box, WM_COMMAND, IDOK, 0);
  DWORD start = GetTickCount();
  while (IsWindow(box) && IsWindowVisible(box) &&
         GetTickCount() - start < kActionLimitMs)
    Sleep(kPollMs);
}

// A box the journey did not list: its OK, else Cancel, else its first
// button, so that the exe can go on to its end.
void dismiss_message_box(HWND box) {
  HWND button = child_with_id(box, IDOK);
  if (!button) button = child_with_id(box, IDCANCEL);
  std::vector<HWND> buttons = message_box_buttons(box);
  if (!button && !buttons.empty()) button = buttons[0];
  press_message_box_button(box, button);
}

bool play_message(const Step& s) {
  Seen* box = visible_window_of(0);
  if (!box) return false;
  std::string text = message_box_text(box->window);
  std::string caption = caption_of(box->window);
  if (text != s.texts[0] || caption != s.texts[1])
    record_failure(s, "the box says " + quoted(text) + " " + quoted(caption));
  box->handled = true;
  std::vector<HWND> buttons = message_box_buttons(box->window);
  HWND button = nullptr;
  if (s.control != 0) {
    button = child_with_id(box->window, s.control);
    if (button && !IsWindowVisible(button)) button = nullptr;
    if (!button)
      record_failure(s, "the box has no button " + std::to_string(s.control));
  } else if (buttons.size() == 1) {
    button = buttons[0];
  } else {
    record_failure(s, "the box has " + std::to_string(buttons.size()) +
                          " buttons: name the one to press");
  }
  if (button)
    press_message_box_button(box->window, button);
  else
    dismiss_message_box(box->window);
  return true;
}

bool play_dialog_step(const Step& s) {
  // A message box waits for its own step; the dialogs behind it wait too.
  if (visible_window_of(0)) return false;
  Seen* d = visible_window_of(s.dialog);
  if (s.verb == Shown) {
    if (d) return true;
    // A dialog that came and went since the previous step was shown.
    for (const Seen& w : g_robot.seen)
      if (w.template_id == s.dialog && w.order > g_robot.order_at_last_step)
        return true;
    return false;
  }
  if (!d) return false;
  // The step is played once the dialog's thread looks for input again, as
  // the host player plays it: a message handled means the thread has
  // finished what it was doing.
  if (!send_with_timeout(d->window, WM_NULL, 0, 0, nullptr, 200)) return false;
  if (!on_screen(*d)) return false;
  Seen copy = *d;  // perform may add windows to the list
  return perform(copy, s);
}

bool play(const Step& s) {
  switch (s.verb) {
    case WaitTrace:
      return trace_seen(s.texts[0]);
    case ClockSpeed:
      return true;  // the exe runs on the real clock
    case Message:
      return play_message(s);
    default:
      return play_dialog_step(s);
  }
}

bool stuck() { return GetTickCount() - g_robot.last_progress >= g_robot.timeout_ms; }

int play_journey() {
  const std::vector<Step>& steps = g_robot.scenario.steps;
  g_robot.last_progress = GetTickCount();
  size_t cursor = 0;
  while (cursor < steps.size()) {
    look_at_screen();
    const Step& s = steps[cursor];
    if (play(s)) {
      write_line("step " + std::to_string(s.line) + ": " + s.source);
      ++cursor;
      g_robot.order_at_last_step = (int)g_robot.seen.size();
      g_robot.last_progress = GetTickCount();
      continue;
    }
    if (exe_has_ended()) return g_robot.failed ? 1 : 0;
    if (stuck()) {
      write_line("FAIL stuck: line " + std::to_string(s.line) + " (" +
                 s.source + ") was never played");
      return 98;
    }
    Sleep(kPollMs);
  }
  // After the last step: every further window is still noted, and a message
  // box the journey did not list fails it (and is answered, so that the exe
  // can go on to its end).
  while (!exe_has_ended()) {
    look_at_screen();
    if (Seen* box = visible_window_of(0)) {
      write_line("FAIL message box after the last step: " +
                 quoted(message_box_text(box->window)));
      box->handled = true;
      dismiss_message_box(box->window);
      continue;
    }
    if (!g_robot.exe && g_robot.seen.empty() && steps.empty()) break;
    if (stuck()) {
      write_line("FAIL stuck: the run did not end after the last step");
      return 98;
    }
    Sleep(kPollMs * 4);
  }
  return g_robot.failed ? 1 : 0;
}

// A person plays: every window is noted until the exe has ended.
int watch() {
  DWORD start = GetTickCount();
  while (!exe_has_ended()) {
    look_at_screen();
    if (GetTickCount() - start >= g_robot.timeout_ms) return 98;
    Sleep(kPollMs * 4);
  }
  return 0;
}

void usage() {
  fprintf(stderr,
          "usage: orva_robot SCENARIO TRANSCRIPT SCREENSHOT_DIR "
          "[--trace FILE] [--timeout SECONDS] [--watch]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    usage();
    return 2;
  }
  std::string error;
  if (!read_scenario_file(argv[1], &g_robot.scenario, &error)) {
    fprintf(stderr, "robot: %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  g_robot.transcript = fopen(argv[2], "w");
  if (!g_robot.transcript) {
    fprintf(stderr, "robot: cannot write %s\n", argv[2]);
    return 2;
  }
  g_robot.screenshot_dir = argv[3];
  g_robot.timeout_ms = (DWORD)g_robot.scenario.timeout_seconds * 1000;
  for (int i = 4; i < argc; ++i) {
    if (strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
      g_robot.trace_path = argv[++i];
    } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      long seconds = strtol(argv[++i], nullptr, 10);
      if (seconds > 0) g_robot.timeout_ms = (DWORD)seconds * 1000;
    } else if (strcmp(argv[i], "--watch") == 0) {
      g_robot.watch_only = true;
    } else {
      usage();
      return 2;
    }
  }
  InitializeCriticalSection(&g_sightings_lock);
  HANDLE thread = CreateThread(nullptr, 0, lookout, nullptr, 0, nullptr);
  if (thread) CloseHandle(thread);
  int code = g_robot.watch_only ? watch() : play_journey();
  fclose(g_robot.transcript);
  return code;
}
