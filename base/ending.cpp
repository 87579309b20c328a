// How a run ends: the failure box, dialog centring, and the process exit.
#include "base/ending.h"

#include "app/platform/platform.h"

// "Firwmare" as the wizard has always spelled it: callers and tests match
// the caption word for word. Do not correct.
static const char kDefaultFailureCaption[] = "ORVA Firwmare Upgrade Error";

void show_failure(const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption ? caption : kDefaultFailureCaption,
              MB_OK | MB_TASKMODAL);
}

void centre_on_screen(HWND dialog) {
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
