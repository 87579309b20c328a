// How a run ends: the failure box, dialog centring, and the process exit,
// each noted in the trace (and so in the support log) as it happens.
#include "base/ending.h"

#include "app/platform/platform.h"
#include "base/trace.h"

// "Firwmare" as the wizard has always spelled it: callers and tests match
// the caption word for word. Do not correct.
static const char kDefaultFailureCaption[] = "ORVA Firwmare Upgrade Error";

int show_message_box(HWND owner, const char* text, const char* caption,
                     UINT type) {
  // Before the box: a run killed while it is on screen still says why.
  trace("Message box \"%s\": %s\n", caption ? caption : "", text ? text : "");
  return MessageBoxA(owner, text, caption, type);
}

void show_failure(const char* text, const char* caption) {
  show_message_box(nullptr, text, caption ? caption : kDefaultFailureCaption,
                   MB_OK | MB_TASKMODAL);
}

// Every dialog procedure calls centre_on_screen once its caption is set,
// so the caption read here is the one the user sees.
static void trace_dialog_opened(HWND dialog) {
  char caption[256];
  if (GetWindowTextA(dialog, caption, sizeof caption) <= 0) caption[0] = '\0';
  trace("Dialog \"%s\" opened\n", caption);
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

void end_run(ExitCode code) {
  trace("Run ended with exit code %d\n", (int)code);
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
