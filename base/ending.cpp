// How a run ends: the failure box, dialog centring, and the process exit,
// each noted in the trace (and so in the support log) as it happens, with
// what the user did in each dialog and a last line that says the outcome.
#include "base/ending.h"

#include <stdarg.h>
#include <stdio.h>

#include "app/platform/platform.h"
#include "base/text.h"
#include "base/trace.h"

namespace {

// "Firwmare" as the wizard has always spelled it: callers and tests match
// the caption word for word. Do not correct.
const char kDefaultFailureCaption[] = "ORVA Firwmare Upgrade Error";

// What the outcome line will say: the last failure box, the last dialog's
// end, a note. Written by whichever thread shows a box or ends a dialog,
// read by the one that ends the run; under the lock.
struct OutcomeNotes {
  CRITICAL_SECTION lock;
  char failure[256];     // the last box of the default caption, or ""
  char dialog_end[256];  // e.g. Cancel in "Confirm Upgrade to Ver. 2.0.0"
  char note[200];
};

OutcomeNotes outcome_notes;

bool init_outcome_notes(void) {
  InitializeCriticalSection(&outcome_notes.lock);
  return true;
}

OutcomeNotes* notes(void) {
  static bool ready = init_outcome_notes();
  (void)ready;
  return &outcome_notes;
}

void keep(char* field, size_t size, const char* text) {
  OutcomeNotes* n = notes();
  EnterCriticalSection(&n->lock);
  copy_text(field, size, text);
  LeaveCriticalSection(&n->lock);
}

const char* answer_name(int answer) {
  switch (answer) {
    case IDOK:
      return "OK";
    case IDCANCEL:
      return "Cancel";
    case IDYES:
      return "Yes";
    case IDNO:
      return "No";
  }
  return "closed";
}

// Every dialog procedure calls centre_on_screen once its caption is set,
// so the caption read here is the one the user sees.
void trace_dialog_opened(HWND dialog) {
  char caption[256];
  if (GetWindowTextA(dialog, caption, sizeof caption) <= 0) caption[0] = '\0';
  trace("Dialog \"%s\" opened\n", caption);
}

}  // namespace

int show_message_box(HWND owner, const char* text, const char* caption,
                     UINT type) {
  // Before the box: a run killed while it is on screen still says why.
  trace("Message box \"%s\": %s\n", caption ? caption : "", text ? text : "");
  int answer = MessageBoxA(owner, text, caption, type);
  trace("Message box answered: %s\n", answer_name(answer));
  return answer;
}

void show_failure(const char* text, const char* caption) {
  if (!caption) keep(notes()->failure, sizeof notes()->failure, text);
  show_message_box(nullptr, text, caption ? caption : kDefaultFailureCaption,
                   MB_OK | MB_TASKMODAL);
}

void centre_on_screen(HWND dialog) {
  trace_dialog_opened(dialog);
  RECT rect;
  if (!GetWindowRect(dialog, &rect)) return;
  int width = rect.right - rect.left;
  int height = rect.bottom - rect.top;
  // Arithmetic shifts: a window larger than the screen gets a negative
  // position, as the halving rounds toward minus infinity.
  int x = (GetSystemMetrics(SM_CXSCREEN) - width) >> 1;
  int y = (GetSystemMetrics(SM_CYSCREEN) - height) >> 1;
  SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE);
}

void trace_dialog_end(HWND dialog, WPARAM command, LPARAM control,
                      const char* how) {
  char caption[128];
  if (GetWindowTextA(dialog, caption, sizeof caption) <= 0) caption[0] = '\0';
  char label[64] = "";
  int id = LOWORD(command);
  // The command names the control that sent it; a Cancel that no control
  // sent is Esc or the close box, and the program's own OK (a call, not a
  // click) names the OK button.
  if (how) {
    copy_text(label, sizeof label, how);
  } else if (control) {
    GetWindowTextA((HWND)control, label, sizeof label);
  } else if (id == IDCANCEL) {
    copy_text(label, sizeof label, "Esc or the close box");
  } else {
    GetDlgItemTextA(dialog, id, label, sizeof label);
  }
  if (label[0] == '\0') snprintf(label, sizeof label, "command %d", id);
  // A dialog's Cancel button also stands for Esc and its close box: the
  // dialog manager sends them as that button's command.
  const char* also = !how && id == IDCANCEL && control
                         ? " (the button, Esc or the close box)"
                         : "";
  trace("Dialog \"%s\" ended: %s%s\n", caption, label, also);
  char end[sizeof notes()->dialog_end];  // label, note and caption whole
  snprintf(end, sizeof end, "%s%s in \"%s\"", label, also, caption);
  keep(notes()->dialog_end, sizeof notes()->dialog_end, end);
}

void end_dialog(HWND dialog, INT_PTR result, WPARAM command, LPARAM control) {
  trace_dialog_end(dialog, command, control);
  EndDialog(dialog, result);
}

void note_outcome(const char* format, ...) {
  char text[200];
  va_list values;
  va_start(values, format);
  vsnprintf(text, sizeof text, format, values);
  va_end(values);
  keep(notes()->note, sizeof notes()->note, text);
}

void end_run(ExitCode code) {
  trace("Run ended with exit code %d\n", (int)code);
  OutcomeNotes* n = notes();
  EnterCriticalSection(&n->lock);
  const char* kind = code == ExitSuccess   ? "success"
                     : code == ExitFailure ? "failure"
                                           : "user abort";
  // A success says what the device reports; a failure its message (or,
  // without one, the note or the user's last step); a user abort what the
  // user did and the message that followed.
  char what[sizeof n->dialog_end + sizeof n->failure + 16] = "";
  const char* quote = n->failure[0] ? "\"" : "";
  if (code == ExitSuccess)
    snprintf(what, sizeof what, "%s", n->note);
  else if (code == ExitFailure && n->failure[0])
    snprintf(what, sizeof what, "\"%s\"", n->failure);
  else if (code == ExitFailure)
    snprintf(what, sizeof what, "%s", n->note[0] ? n->note : n->dialog_end);
  else
    snprintf(what, sizeof what, "%s%s%s%s%s", n->dialog_end,
             n->dialog_end[0] && n->failure[0] ? ", then " : "", quote,
             n->failure, quote);
  trace("Outcome: %s%s%s (exit code %d)\n", kind, what[0] ? ": " : "", what,
        (int)code);
  LeaveCriticalSection(&n->lock);
  ExitProcess((UINT)code);
  __builtin_unreachable();
}

void fail_run(const char* text) {
  show_failure(text);
  end_run(ExitFailure);
}

void abort_run(void) {
  show_failure("Upgrade Failed: User Abort");
  end_run(ExitUserEnded);
}
