// A probe for bench/bar_frame_cost.py: what one redraw of the wizard's
// themed progress bar costs. It shows one of the wizard's own dialogs (the
// same template, manifest and so the same themed control as the exe) and
// moves its bar once a frame, waiting between frames as the wizard's waits
// do (one wait for the frame's time or any input, then every pending
// message of the dialog taken), and does nothing else.
//
//   bar_frame_probe.exe DIALOG RANGE START STEP FRAME_MS SECONDS
//
// DIALOG is a template with the bar 1010 (114 or 110). The bar gets the
// range 0..RANGE and the position START; every FRAME_MS it moves on by STEP,
// back to 0 once past RANGE (STEP 0: the same wake-ups, the bar left
// alone). Prints "bar WIDTH HEIGHT" (the bar's client size in pixels) once
// shown, and after SECONDS "frames F wakes W" (wakes: returns of the wait),
// then ends with exit code 0.
#include <stdio.h>
#include <stdlib.h>

#include "app/platform/platform.h"
#include "resources/resource.h"

namespace {

INT_PTR CALLBACK probe_dialog_proc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

void pump(HWND dialog) {
  MSG message;
  while (PeekMessageA(&message, dialog, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr,
            "usage: bar_frame_probe.exe DIALOG RANGE START STEP FRAME_MS "
            "SECONDS\n");
    return 96;
  }
  unsigned long values[6];
  for (int i = 0; i < 6; ++i) values[i] = strtoul(argv[i + 1], nullptr, 10);
  const int dialog_id = (int)values[0];
  const unsigned long range = values[1], step = values[3];
  const DWORD frame_ms = values[4] ? (DWORD)values[4] : 1;
  const DWORD run_ms = (DWORD)values[5] * 1000;
  unsigned long position = values[2];
  if (range < 1 || range > 0xffff || position > range) {
    fprintf(stderr, "bar_frame_probe: RANGE 1..65535, START within it\n");
    return 96;
  }

  INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&classes);
  HWND dialog =
      CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(dialog_id),
                         nullptr, probe_dialog_proc, 0);
  if (!dialog || !GetDlgItem(dialog, IDC_PROGRESS)) {
    fprintf(stderr, "bar_frame_probe: no dialog %d with a bar\n", dialog_id);
    return 95;
  }
  ShowWindow(dialog, SW_SHOWNORMAL);
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE, 0,
                      MAKELPARAM(0, range));
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, position, 0);
  pump(dialog);
  RECT bar;
  GetClientRect(GetDlgItem(dialog, IDC_PROGRESS), &bar);
  printf("bar %ld %ld\n", bar.right - bar.left, bar.bottom - bar.top);
  fflush(stdout);

  unsigned long frames = 0, wakes = 0;
  const DWORD started = timeGetTime();
  DWORD frame_at = started;
  for (;;) {
    DWORD now = timeGetTime();
    if (now - started >= run_ms) break;
    if (now - frame_at >= frame_ms) {
      frame_at += frame_ms;
      if (now - frame_at >= frame_ms) frame_at = now;  // held up: no catch-up
      if (step) {
        position = position + step > range ? 0 : position + step;
        SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, position, 0);
        frames += 1;
      }
    }
    pump(dialog);
    DWORD wait = frame_ms - (timeGetTime() - frame_at);
    if (wait > frame_ms) wait = 0;  // the frame is already due
    MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
    wakes += 1;
  }
  printf("frames %lu wakes %lu\n", frames, wakes);
  fflush(stdout);
  DestroyWindow(dialog);
  return 0;
}
