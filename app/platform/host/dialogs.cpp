// The headless dialog manager of the host build. A window is a record made
// from its template (generated from resources/orva.rc): caption, controls
// with their texts, combo items, progress state and focus, the thread that
// owns it and its message queue. Modal dialogs run a loop on the calling
// thread; modeless ones are pumped by their thread with PeekMessageA. The
// scenario player is asked for the user's next action whenever a dialog's
// thread looks for a message and finds none.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialog_templates.h"
#include "dialogs_internal.h"
#include "host_api.h"
#include "host_control.h"
#include "process_internal.h"

namespace {

// Window-class names of the templates' controls.
const char kButton[] = "Button";
const char kComboBox[] = "ComboBox";
const char kIpAddress[] = "SysIPAddress32";
const char kProgress[] = "msctls_progress32";

// The screen that GetSystemMetrics reports. It is fixed, so window positions worked out from it do
// not depend on the machine.
const int kScreenWidth = 1024;
const int kScreenHeight = 768;

// A message from another thread. It lives on the sender's stack in SendMessageA, and the window's
// queue holds only a pointer to it, so nobody may touch it once the sender has been able to see
// done.
struct SentMessage {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT result;
  bool done;
};

// A repeating timer of one window. due is the next moment it may fire; nothing fires by itself,
// since take_queued compares due with the clock whenever the owning thread looks for a message.
struct Timer {
  UINT_PTR id;
  UINT interval_ms;
  TIMERPROC callback;
  std::chrono::steady_clock::time_point due;
};

}  // namespace

// One record for dialogs and their controls, as Windows has one handle type.
struct HWND__ {
  // Null marks a dialog: is_dialog, and each function that takes either kind of handle, decides by
  // this field.
  HWND__* parent = nullptr;  // the dialog, for a control
  int id = 0;                // control id; template id for a dialog
  const DialogTemplate* dialog_template = nullptr;
  const TemplateControl* control = nullptr;

  // Dialog state.
  DLGPROC procedure = nullptr;
  // The thread that made the dialog. Posted messages, sent messages and timers are taken by this
  // thread only.
  std::thread::id owner;
  bool modal = false;
  // Read by other threads (senders, the player) without the lock.
  std::atomic<bool> visible{false};
  // ended is EndDialog's request to leave the modal loop, while the dialog still counts as alive.
  // destroyed is final: from then on alive() refuses the handle and those of its controls.
  std::atomic<bool> ended{false};
  std::atomic<bool> destroyed{false};
  std::atomic<INT_PTR> result{0};
  std::string caption;
  std::deque<MSG> posted;
  // Not owned: each entry points into the stack of a waiting sender.
  std::vector<SentMessage*> sent;
  std::vector<Timer> timers;
  std::vector<HWND__*> controls;
  // One of this dialog's controls, or null when none has the focus.
  HWND__* focus = nullptr;
  RECT rect = {0, 0, 0, 0};

  // Control state.
  std::string text;
  std::vector<std::string> items;
  // CB_ERR means that no item is selected; otherwise an index into items.
  int selection = CB_ERR;
  int range_low = 0;
  int range_high = 100;
  int position = 0;
};

namespace {

// Guards the window list, the queues and the texts. It is recursive, so a function that holds it
// may call another that takes it. A wait on g_changed gives up only one level, so a thread must
// hold it just once when it waits.
std::recursive_mutex g_lock;
// Notified when a message is queued or handled, a timer is added or a dialog goes away. The waits
// also have short time-outs and look again for themselves.
std::condition_variable_any g_changed;
// Every dialog ever made, never freed (a stale handle stays safe to use).
// The list itself is never destroyed either, so that its records stay
// reachable to the end.
std::vector<HWND__*>& g_windows = *new std::vector<HWND__*>;

// Set by the test driver before the wizard runs; read by every dialog's
// thread.
std::atomic<const HostUser*> g_user{nullptr};

// True sends the caller back to look for new messages. With no user set it is false, and a modal
// loop then only pauses and tries again.
bool user_plays_for(HWND dialog) {
  const HostUser* user = g_user.load();
  return user && user->play_for(dialog);
}

bool is_dialog(HWND w) { return w && !w->parent && w->dialog_template; }

// A control lives exactly as long as its dialog. Records are never freed, so the question may be
// put about an old handle too.
bool alive(HWND w) {
  if (!w) return false;
  HWND d = w->parent ? w->parent : w;
  return is_dialog(d) && !d->destroyed;
}

// The first match in template order wins, which matters for id -1, shared by all statics without
// an id.
HWND control_of(HWND dialog, int id) {
  if (!is_dialog(dialog)) return nullptr;
  for (HWND c : dialog->controls)
    if (c->id == id) return c;
  return nullptr;
}

// Every control id a dialog procedure names must be in its template.
HWND checked_control(HWND dialog, int id, const char* operation) {
  // Callers use the result without a null test: a missing control ends the process here.
  HWND c = control_of(dialog, id);
  if (!c)
    host_fail_loudly("%s: dialog %d has no control %d", operation,
                     dialog && dialog->dialog_template ? dialog->id : 0, id);
  return c;
}

// A dialog has no control entry and so matches no class. The comparison is case-sensitive.
bool has_class(HWND c, const char* window_class) {
  return c && c->control && strcmp(c->control->window_class, window_class) == 0;
}

// An empty rest also leaves out the space, so a line without details ends at the dialog's number.
void add_transcript(const char* kind, HWND dialog, const std::string& rest) {
  host_transcript_line("%s %d%s%s", kind, dialog->id, rest.empty() ? "" : " ",
                       rest.c_str());
}

// Dialog units to pixels for 8-point MS Sans Serif at 96 DPI.
int units_x(int units) { return units * 6 / 4; }
// A unit is a quarter of the average character width, here 6 pixels, or an eighth of the height,
// here 13. A dialog of 200 by 100 units becomes 300 by 162 pixels, fractions dropped.
int units_y(int units) { return units * 13 / 8; }

// The template "name" is a number carried in the pointer, as MAKEINTRESOURCEA makes it. The record
// is complete before it enters g_windows, so other threads never find a half-built dialog; the
// calling thread becomes its owner.
HWND make_dialog(LPCSTR template_name, DLGPROC procedure, bool modal) {
  int template_id = (int)(uintptr_t)template_name;
  const DialogTemplate* t = find_dialog_template(template_id);
  if (!t) host_fail_loudly("no dialog template %d", template_id);
  HWND d = new HWND__;
  d->id = template_id;
  d->dialog_template = t;
  d->procedure = procedure;
  d->owner = std::this_thread::get_id();
  d->modal = modal;
  d->caption = t->caption;
  d->rect.left = units_x(t->x);
  d->rect.top = units_y(t->y);
  d->rect.right = d->rect.left + units_x(t->cx);
  d->rect.bottom = d->rect.top + units_y(t->cy);
  for (int i = 0; i < t->control_count; ++i) {
    HWND c = new HWND__;
    c->parent = d;
    c->id = t->controls[i].id;
    c->control = &t->controls[i];
    c->text = t->controls[i].text;
    // The address control starts at zeros whatever text the template gives it.
    if (has_class(c, kIpAddress)) c->text = "0.0.0.0";
    d->controls.push_back(c);
  }
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  g_windows.push_back(d);
  return d;
}

// The first tab stop, which the dialog manager focuses when WM_INITDIALOG
// returns TRUE.
HWND first_tab_stop(HWND dialog) {
  for (HWND c : dialog->controls)
    if (c->control->style & WS_TABSTOP) return c;
  return nullptr;
}

// Runs the dialog procedure on the current thread. The callers here hold no lock, so the procedure
// may open another dialog or wait for another thread. It may also destroy its window, hence the
// second alive test.
LRESULT deliver(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!alive(dialog)) return 0;
  INT_PTR handled = dialog->procedure(dialog, message, wparam, lparam);
  // The default dialog procedure turns an unhandled close into Cancel.
  if (!handled && message == WM_CLOSE && alive(dialog))
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  return handled;
}

// A procedure that has set a focus of its own returns FALSE to keep it. Without a tab stop it gets
// a null handle and the focus stays as it is.
void initialise(HWND dialog, LPARAM init_param) {
  HWND first = first_tab_stop(dialog);
  INT_PTR set_focus = deliver(dialog, WM_INITDIALOG, (WPARAM)first, init_param);
  if (set_focus && alive(dialog) && first) dialog->focus = first;
}

// Handles the messages other threads have sent to this thread's windows.
// Returns true when it handled one.
bool handle_sent_messages() {
  std::thread::id me = std::this_thread::get_id();
  bool any = false;
  for (;;) {
    HWND target = nullptr;
    SentMessage* sent = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(g_lock);
      // The search starts afresh for each message, because handling one may add windows to the
      // list. The entry is removed before delivery, so a nested dialog loop cannot handle it a
      // second time.
      for (HWND w : g_windows) {
        if (w->owner == me && !w->sent.empty()) {
          target = w;
          sent = w->sent.front();
          w->sent.erase(w->sent.begin());
          break;
        }
      }
    }
    if (!sent) return any;
    // The lock is free during delivery. The result is stored before done is set, because the
    // sender returns as soon as it sees done and the record goes with it.
    sent->result = deliver(target, sent->message, sent->wparam, sent->lparam);
    {
      std::lock_guard<std::recursive_mutex> hold(g_lock);
      sent->done = true;
    }
    g_changed.notify_all();
    any = true;
  }
}

// The next posted message or due timer of a window owned by this thread
// (of `window` alone when it is not null).
bool take_queued(HWND window, MSG* out) {
  std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  auto now = std::chrono::steady_clock::now();
  // Windows are searched in the order of their creation, and within one window posted messages
  // come before timers.
  for (HWND w : g_windows) {
    if (w->destroyed || w->owner != me) continue;
    if (window && w != window) continue;
    if (!w->posted.empty()) {
      *out = w->posted.front();
      w->posted.pop_front();
      return true;
    }
    for (Timer& t : w->timers) {
      if (now >= t.due) {
        // Counted from now, not from the missed moment: a 100 ms timer first looked at after 350
        // ms gives one message and is due again at 450. The callback travels in lParam for
        // DispatchMessageA.
        t.due = now + std::chrono::milliseconds(t.interval_ms);
        *out = MSG{w, WM_TIMER, t.id, (LPARAM)(uintptr_t)t.callback, 0, {0, 0}};
        return true;
      }
    }
  }
  return false;
}

void wait_a_little() {
  std::unique_lock<std::recursive_mutex> hold(g_lock);
  // The short limit lets a modal loop return to its timers and the player even when nothing is
  // notified.
  g_changed.wait_for(hold, std::chrono::milliseconds(1));
}

std::string ip_control_text(const char* typed) {
  // Four fields of up to three digits; the control clamps each to 255
  // and shows a blank field as 0.
  int fields[4] = {0, 0, 0, 0};
  int field = 0;
  int digits = 0;
  for (const char* p = typed; *p && field < 4; ++p) {
    if (*p >= '0' && *p <= '9') {
      // A fourth digit moves to the next field by itself, so "192168001002" reads as 192.168.1.2.
      // A dot after three digits advances only once, since the move waits for that further digit.
      if (digits == 3) {
        ++field;
        digits = 0;
        // A thirteenth digit would otherwise be written past the last field.
        if (field == 4) break;
      }
      fields[field] = fields[field] * 10 + (*p - '0');
      // Clamped after each digit: "300.1" becomes 255.1.0.0.
      if (fields[field] > 255) fields[field] = 255;
      ++digits;
    } else if (*p == '.') {
      ++field;
      digits = 0;
    }
  }
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", fields[0], fields[1], fields[2],
           fields[3]);
  return text;
}

}  // namespace

// ---- services for the player and tests ------------------------------------

void host_set_user(const HostUser* user) { g_user = user; }

// Escaped line ends keep a text on one transcript line, and escaped quotes and backslashes keep
// its end unambiguous.
std::string host_quote(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += *p;
    }
  }
  return out + "\"";
}

// Used for requests the emulation cannot meet. The message, cut to 1023 characters, goes to stderr
// and the transcript before the process ends with code 97.
void host_fail_loudly(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "headless dialog manager: %s\n", text);
  host_transcript_line("FAIL %s", text);
  ExitProcess(97);
}

int host_window_template(HWND w) { return is_dialog(w) ? w->id : 0; }
bool host_window_visible(HWND w) { return alive(w) && w->visible; }
std::string host_window_caption(HWND w) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return is_dialog(w) ? w->caption : std::string();
}
bool host_control_exists(HWND dialog, int id) {
  return control_of(dialog, id) != nullptr;
}
// Returns a copy made under the lock, so the caller may keep it while the dialog goes on changing.
std::string host_control_text(HWND dialog, int id) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return checked_control(dialog, id, "read")->text;
}
std::vector<std::string> host_combo_items(HWND dialog, int id) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return checked_control(dialog, id, "read")->items;
}
int host_combo_selection(HWND dialog, int id) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return checked_control(dialog, id, "read")->selection;
}
void host_progress_state(HWND dialog, int id, int* low, int* high, int* pos) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  HWND c = checked_control(dialog, id, "read");
  *low = c->range_low;
  *high = c->range_high;
  *pos = c->position;
}
// The result is 0 both when nothing has the focus and when the handle is not a dialog.
int host_focus_id(HWND dialog) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return is_dialog(dialog) && dialog->focus ? dialog->focus->id : 0;
}

// Replaces the whole text and moves the focus. No message is posted, so the dialog procedure
// learns of the change when it next reads the control.
void host_user_type(HWND dialog, int id, const char* typed) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  HWND c = checked_control(dialog, id, "type");
  if (has_class(c, kIpAddress)) {
    c->text = ip_control_text(typed);
  } else {
    c->text = typed;
    // Only the letters a to z change; other bytes stay as typed.
    if (c->control->style & ES_UPPERCASE)
      for (char& ch : c->text)
        if (ch >= 'a' && ch <= 'z') ch = (char)(ch - 'a' + 'A');
  }
  dialog->focus = c;
}

bool host_user_select(HWND dialog, int id, int index) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    HWND c = checked_control(dialog, id, "select");
    // Nothing is posted for an index outside the list, and an empty list refuses every index.
    if (index < 0 || index >= (int)c->items.size()) return false;
    c->selection = index;
  }
  // Tells the dialog of the choice, as for a real user. Setting the selection by CB_SETCURSEL
  // posts nothing.
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
               (LPARAM)control_of(dialog, id));
  return true;
}

// The click is only queued; the dialog procedure runs when the owning thread next takes its
// messages.
void host_user_click(HWND dialog, int id) {
  HWND c = checked_control(dialog, id, "click");
  dialog->focus = c;
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)c);
}

// If the procedure leaves this unhandled, deliver turns it into a click on Cancel.
void host_user_close(HWND dialog) { PostMessageA(dialog, WM_CLOSE, 0, 0); }

void host_user_key_enter(HWND dialog) {
  // The two keys act on modal dialogs only; on Windows a modeless dialog has them only when its
  // message loop calls IsDialogMessage.
  if (!dialog->modal) return;
  // The focused push button, else the template's default button, else OK.
  int id = IDOK;
  HWND focus = dialog->focus;
  // The low four bits of the style are the button type. Plain push buttons (0) and default ones
  // (1) pass; check boxes and radio buttons have higher values.
  bool focus_is_button = focus && has_class(focus, kButton) &&
                         (focus->control->style & 0x0F) <= BS_DEFPUSHBUTTON;
  if (focus_is_button) {
    id = focus->id;
  } else {
    // There is no early exit, so with several default buttons the last one counts. With none, id
    // stays IDOK.
    for (HWND c : dialog->controls)
      if (has_class(c, kButton) &&
          (c->control->style & 0x0F) == BS_DEFPUSHBUTTON)
        id = c->id;
  }
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

void host_user_key_escape(HWND dialog) {
  if (!dialog->modal) return;
  // Posted whether or not the template has a Cancel button.
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

HWND host_find_dialog(int template_id) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // Searched from the newest, so when a template has been opened more than once the latest visible
  // dialog is found.
  for (auto it = g_windows.rbegin(); it != g_windows.rend(); ++it)
    if ((*it)->id == template_id && !(*it)->destroyed && (*it)->visible)
      return *it;
  return nullptr;
}

// ---- the Windows calls
// -------------------------------------------------------

INT_PTR DialogBoxParamA(HINSTANCE, LPCSTR template_name, HWND,
                        DLGPROC procedure, LPARAM init_param) {
  HWND dialog = make_dialog(template_name, procedure, true);
  initialise(dialog, init_param);
  if (alive(dialog)) {
    dialog->visible = true;
    add_transcript("open", dialog, host_quote(dialog->caption.c_str()));
  }
  // The order sets the priority: sent messages, then posted ones and timers, then the player, then
  // a pause. The player thus acts only once the dialog has dealt with the previous action.
  // EndDialog during WM_INITDIALOG means no pass at all.
  while (alive(dialog) && !dialog->ended) {
    MSG msg;
    if (handle_sent_messages()) continue;
    // Null takes messages for all windows of this thread, so its modeless dialogs keep working
    // beneath a modal one.
    if (take_queued(nullptr, &msg)) {
      DispatchMessageA(&msg);
      continue;
    }
    if (user_plays_for(dialog)) continue;
    wait_a_little();
  }
  INT_PTR result = dialog->result;
  // A dialog removed by DestroyWindow already has its "destroy" line and gets no "end" line.
  if (!dialog->destroyed) {
    add_transcript("end", dialog, std::to_string((long long)result));
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    dialog->destroyed = true;
  }
  g_changed.notify_all();
  return result;
}

// The dialog starts hidden and runs no loop: ShowWindow makes it visible, and its thread must pump
// it. Null comes back when the procedure destroyed it during WM_INITDIALOG.
HWND CreateDialogParamA(HINSTANCE, LPCSTR template_name, HWND,
                        DLGPROC procedure, LPARAM init_param) {
  HWND dialog = make_dialog(template_name, procedure, false);
  initialise(dialog, init_param);
  return alive(dialog) ? dialog : nullptr;
}

// Only leaves a mark: the loop in DialogBoxParamA stops after the current procedure call returns.
// A second call before that replaces the result. Modeless dialogs are refused and need
// DestroyWindow.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  if (!is_dialog(dialog) || !dialog->modal) return FALSE;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  dialog->ended = true;
  dialog->result = result;
  return TRUE;
}

BOOL ShowWindow(HWND window, int) {
  if (!is_dialog(window) || window->destroyed) return FALSE;
  bool was_visible = window->visible;
  // The "open" line is written only on the change from hidden to visible, so repeated calls add
  // nothing.
  if (!was_visible) {
    window->visible = true;
    add_transcript("open", window, host_quote(window->caption.c_str()));
  }
  return was_visible;
}

BOOL DestroyWindow(HWND window) {
  if (!is_dialog(window) || window->destroyed) return FALSE;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    window->destroyed = true;
    // Senders waiting on a destroyed window get 0 back.
    for (SentMessage* s : window->sent) s->done = true;
    // Emptied under the same lock that set done, since the pointers become invalid as soon as the
    // senders can run again.
    window->sent.clear();
  }
  g_changed.notify_all();
  add_transcript("destroy", window, "");
  return TRUE;
}

BOOL IsWindow(HWND window) { return alive(window); }

BOOL SetWindowTextA(HWND window, LPCSTR text) {
  if (!alive(window)) return FALSE;
  if (window->parent) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    window->text = text;
    return TRUE;
  }
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // Compared first, so setting the same caption again writes no transcript line. A hidden dialog
    // writes none either; its caption appears in the "open" line later.
    changed = window->caption != text;
    window->caption = text;
  }
  if (window->visible && changed)
    add_transcript("caption", window, host_quote(text));
  return TRUE;
}

int GetWindowTextA(HWND window, LPSTR buffer, int count) {
  if (!alive(window) || count <= 0) return 0;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  const std::string& text = window->parent ? window->text : window->caption;
  // One byte is kept for the terminator: "HELLO" with a count of 4 gives "HEL" and returns 3.
  int n = (int)text.size() < count - 1 ? (int)text.size() : count - 1;
  memcpy(buffer, text.data(), (size_t)n);
  buffer[n] = '\0';
  return n;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  return SetWindowTextA(checked_control(dialog, id, "SetDlgItemTextA"), text);
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int count) {
  return (UINT)GetWindowTextA(checked_control(dialog, id, "GetDlgItemTextA"),
                              buffer, count);
}

HWND GetDlgItem(HWND dialog, int id) {
  return checked_control(dialog, id, "GetDlgItem");
}

HWND SetFocus(HWND window) {
  if (!alive(window)) return nullptr;
  HWND dialog = window->parent ? window->parent : window;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  HWND previous = dialog->focus;
  // Giving the focus to the dialog itself clears it. The return value is the control that had it
  // before, or null.
  dialog->focus = window->parent ? window : nullptr;
  return previous;
}

// Works directly on the record under the lock, on whichever thread calls; controls have no queue
// for sent messages. A message not listed for the control's class ends the process.
static LRESULT control_message(HWND c, UINT message, WPARAM wparam,
                               LPARAM lparam) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  switch (message) {
    case WM_SETTEXT:
      c->text = (const char*)lparam;
      return TRUE;
    case WM_GETTEXT: {
      int count = (int)wparam;
      if (count <= 0) return 0;
      int n = (int)c->text.size() < count - 1 ? (int)c->text.size() : count - 1;
      memcpy((char*)lparam, c->text.data(), (size_t)n);
      ((char*)lparam)[n] = '\0';
      return n;
    }
  }
  if (has_class(c, kComboBox)) {
    switch (message) {
      case CB_ADDSTRING:
        c->items.push_back((const char*)lparam);
        // The new item's index, so the first one added returns 0.
        return (LRESULT)c->items.size() - 1;
      case CB_GETCOUNT:
        return (LRESULT)c->items.size();
      case CB_GETCURSEL:
        return c->selection;
      case CB_SETCURSEL:
        // An index outside the list, such as -1, clears the selection and returns CB_ERR.
        if ((int)wparam < 0 || (int)wparam >= (int)c->items.size()) {
          c->selection = CB_ERR;
          return CB_ERR;
        }
        c->selection = (int)wparam;
        return c->selection;
    }
  }
  if (has_class(c, kProgress)) {
    switch (message) {
      case PBM_SETRANGE: {
        // The old range is returned packed as it came in, low end in the low word. Each end has 16
        // bits, so it lies between 0 and 65535.
        LRESULT previous = MAKELONG(c->range_low, c->range_high);
        c->range_low = LOWORD(lparam);
        c->range_high = HIWORD(lparam);
        return previous;
      }
      case PBM_SETPOS: {
        LRESULT previous = c->position;
        // Stored as given, without clamping to the range.
        c->position = (int)wparam;
        return previous;
      }
    }
  }
  host_fail_loudly("message 0x%x is not supported by control %d (%s)", message,
                   c->id, c->control->window_class);
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam,
                            LPARAM lparam) {
  return control_message(checked_control(dialog, id, "SendDlgItemMessageA"),
                         message, wparam, lparam);
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!alive(window)) return 0;
  if (window->parent) return control_message(window, message, wparam, lparam);
  // The owner must call directly: if it queued the message it would wait for itself and never
  // return.
  if (window->owner == std::this_thread::get_id())
    return deliver(window, message, wparam, lparam);
  // From another thread: queue it for the owning thread and wait until that
  // thread has handled it, as Windows does.
  SentMessage sent = {message, wparam, lparam, 0, false};
  std::unique_lock<std::recursive_mutex> hold(g_lock);
  // The address of a local variable may be queued because this function does not return before
  // done is set. Until then the wait gives up the lock, so that the owner can take the message.
  window->sent.push_back(&sent);
  g_changed.notify_all();
  while (!sent.done) g_changed.wait_for(hold, std::chrono::milliseconds(5));
  return sent.result;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!alive(window)) return FALSE;
  // A message for a control joins its dialog's queue but keeps the control as its window;
  // DispatchMessageA finds the dialog again.
  HWND dialog = window->parent ? window->parent : window;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    dialog->posted.push_back(MSG{window, message, wparam, lparam, 0, {0, 0}});
  }
  g_changed.notify_all();
  return TRUE;
}

BOOL PeekMessageA(LPMSG msg, HWND window, UINT, UINT, UINT) {
  // Sent messages are delivered inside this call and are not returned, so the dialog procedure may
  // run even when the result is FALSE.
  handle_sent_messages();
  if (take_queued(window, msg)) return TRUE;
  // The player is asked only for a named, visible, modeless dialog of this thread, and only when
  // its queue is empty. The second take_queued fetches what the player has just posted.
  if (window && alive(window) && !window->modal &&
      window->owner == std::this_thread::get_id() && window->visible &&
      user_plays_for(window))
    return take_queued(window, msg);
  return FALSE;
}

namespace {

// Handed to host_announce_readable_sockets as its test for windows. A control counts as owned by
// its dialog's thread.
bool owned_by_this_thread(HWND window) {
  if (!alive(window)) return false;
  HWND dialog = window->parent ? window->parent : window;
  return dialog->owner == std::this_thread::get_id();
}

// A posted or sent message or a due timer for a window of this thread.
bool thread_has_messages() {
  // Only looks: nothing is taken from a queue and no timer is moved on, so take_queued will find
  // the same message afterwards.
  std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  auto now = std::chrono::steady_clock::now();
  for (HWND w : g_windows) {
    if (w->destroyed || w->owner != me) continue;
    if (!w->posted.empty() || !w->sent.empty()) return true;
    for (const Timer& t : w->timers) {
      if (now >= t.due) return true;
    }
  }
  return false;
}

}  // namespace

// Returns WAIT_OBJECT_0 + i as soon as the i-th handle (a thread's) has
// ended, WAIT_OBJECT_0 + count as soon as a window of this thread has a
// message, counting the announcement of a readable socket, and
// WAIT_TIMEOUT once `milliseconds` have passed on the real clock or on the
// program's clock, whichever is first (a test's fast clock does not
// stretch a wait that the program measured on it; a still one leaves it
// its real time). Unlike Windows it does not tell new messages from old
// ones: its callers take every message of their windows before they wait
// again.
static std::atomic<HostWaitHook> wait_hook{nullptr};

void host_set_wait_hook(HostWaitHook hook) { wait_hook.store(hook); }

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL,
                                DWORD milliseconds, DWORD) {
  if (HostWaitHook hook = wait_hook.load()) hook();
  bool ended = false;
  for (DWORD i = 0; i < count; i++) {
    if (!host_thread_state(handles[i], &ended))
      host_fail_loudly("MsgWaitForMultipleObjects: only thread handles");
  }
  auto now = std::chrono::steady_clock::now();
  auto deadline = milliseconds == INFINITE
                      ? std::chrono::steady_clock::time_point::max()
                      : now + std::chrono::milliseconds(milliseconds);
  const DWORD clock_start = timeGetTime();
  for (;;) {
    for (DWORD i = 0; i < count; i++) {
      if (host_thread_state(handles[i], &ended) && ended)
        return WAIT_OBJECT_0 + i;
    }
    if (thread_has_messages()) return WAIT_OBJECT_0 + count;
    if (host_announce_readable_sockets(owned_by_this_thread) > 0)
      return WAIT_OBJECT_0 + count;
    now = std::chrono::steady_clock::now();
    if (now >= deadline) return WAIT_TIMEOUT;
    // Unsigned difference: right across the clock's wrap at 2^32.
    if (milliseconds != INFINITE && timeGetTime() - clock_start >= milliseconds)
      return WAIT_TIMEOUT;
    // Handles and sockets are looked at again every millisecond.
    std::unique_lock<std::recursive_mutex> hold(g_lock);
    g_changed.wait_for(hold, std::min<std::chrono::steady_clock::duration>(
                                 deadline - now, std::chrono::milliseconds(1)));
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  // A timer with a callback bypasses the dialog procedure; without one, WM_TIMER goes to the
  // procedure like any other message. The time passed on comes from the host's adjustable clock.
  if (msg->message == WM_TIMER && msg->lParam) {
    TIMERPROC callback = (TIMERPROC)(uintptr_t)msg->lParam;
    callback(msg->hwnd, WM_TIMER, msg->wParam, timeGetTime());
    return 0;
  }
  HWND dialog = msg->hwnd && msg->hwnd->parent ? msg->hwnd->parent : msg->hwnd;
  return deliver(dialog, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds,
                  TIMERPROC callback) {
  if (!is_dialog(window) || window->destroyed) return 0;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // An id already in use is replaced and starts counting again, so a window never has two timers
    // with one id.
    for (Timer& t : window->timers) {
      if (t.id == id) {
        t = Timer{id, milliseconds, callback,
                  std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(milliseconds)};
        return id;
      }
    }
    window->timers.push_back(
        Timer{id, milliseconds, callback,
              std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(milliseconds)});
  }
  g_changed.notify_all();
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  if (!is_dialog(window)) return FALSE;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // Ids are unique within a window, so the search can stop at the first match. An unknown id gives
  // FALSE.
  for (size_t i = 0; i < window->timers.size(); ++i) {
    if (window->timers[i].id == id) {
      window->timers.erase(window->timers.begin() + (long)i);
      return TRUE;
    }
  }
  return FALSE;
}

int host_message_box_buttons(UINT type, int buttons[3]) {
  switch (type & MB_TYPEMASK) {
    case MB_OK:
      buttons[0] = IDOK;
      return 1;
    case MB_OKCANCEL:
      buttons[0] = IDOK;
      buttons[1] = IDCANCEL;
      return 2;
    case MB_YESNOCANCEL:
      buttons[0] = IDYES;
      buttons[1] = IDNO;
      buttons[2] = IDCANCEL;
      return 3;
    case MB_YESNO:
      buttons[0] = IDYES;
      buttons[1] = IDNO;
      return 2;
  }
  return 0;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  host_transcript_line("message %s %s", host_quote(text ? text : "").c_str(),
                       host_quote(caption ? caption : "").c_str());
  int buttons[3];
  int count = host_message_box_buttons(type, buttons);
  // A type this emulation does not show is a mistake of ours: fail loudly
  // rather than answer for a user who saw no box.
  if (count == 0) host_fail_loudly("MessageBoxA: unknown type 0x%x", type);
  int pressed = buttons[0];
  if (const HostUser* user = g_user.load())
    pressed = user->message_box(text ? text : "", caption ? caption : "", type);
  return pressed;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  if (!alive(window)) return FALSE;
  // A control answers with its dialog's rectangle, as its own is never filled in.
  HWND dialog = window->parent ? window->parent : window;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  *rect = dialog->rect;
  return TRUE;
}

int GetSystemMetrics(int index) {
  if (index == SM_CXSCREEN) return kScreenWidth;
  if (index == SM_CYSCREEN) return kScreenHeight;
  return 0;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
  if (!alive(window) || window->parent) return FALSE;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // The old size is worked out first, because SWP_NOSIZE must keep it while the corner moves: a
  // 300 by 162 dialog put at 362, 303 ends at 662, 465.
  int width = window->rect.right - window->rect.left;
  int height = window->rect.bottom - window->rect.top;
  if (!(flags & SWP_NOSIZE)) {
    width = cx;
    height = cy;
  }
  window->rect = RECT{x, y, x + width, y + height};
  return TRUE;
}
