// A Win32 program that shows the robot the windows it must not misname:
// dialogs of the product's own templates in states that match no template
// (emptied of their controls before they appear, or with only a static and
// a Cancel button left, the shape a message box has), dialogs torn down
// within milliseconds of appearing, and one real message box between them.
// tests/wine/robot_naming_test.py plays it with the robot and checks that
// every window is named for what it was.
//
// The journey it expects: the warning dialog 139 (answered with its
// Continue), the troublesome windows, the message box "Probe message" /
// "Probe caption" (answered), then the success dialog 111 (answered with
// OK); the exit code is 0 when the journey reached its end.
#include <windows.h>
#include <commctrl.h>

#include "resources/resource.h"

namespace {

const int kQuickDialogs = 40;  // dialogs torn down as soon as they appear
// How long an emptied dialog stays on screen for the robot to look at it.
const DWORD kEmptyShownMs = 400;

INT_PTR CALLBACK modal_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
    EndDialog(dialog, LOWORD(wparam) == IDOK ? 1 : 0);
    return TRUE;
  }
  return FALSE;
}

// What the modeless dialog leaves of itself before it is shown.
enum Strip { KeepAll, RemoveAll, KeepStaticAndCancel };

struct Modeless {
  Strip strip;
  const char* caption;
};

INT_PTR CALLBACK modeless_proc(HWND dialog, UINT message, WPARAM, LPARAM lparam) {
  if (message != WM_INITDIALOG) return FALSE;
  const Modeless* how = reinterpret_cast<const Modeless*>(lparam);
  SetWindowTextA(dialog, how->caption);
  if (how->strip == KeepAll) return TRUE;
  HWND child = GetWindow(dialog, GW_CHILD);
  while (child) {
    HWND next = GetWindow(child, GW_HWNDNEXT);
    int id = GetDlgCtrlID(child) & 0xFFFF;
    bool keep = how->strip == KeepStaticAndCancel && (id == 0xFFFF || id == IDCANCEL);
    if (!keep) DestroyWindow(child);
    child = next;
  }
  return TRUE;
}

void pump_for(DWORD milliseconds) {
  DWORD start = GetTickCount();
  do {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    Sleep(5);
  } while (GetTickCount() - start < milliseconds);
}

HWND show_modeless(HINSTANCE instance, int template_id, const Modeless* how) {
  HWND dialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(template_id), nullptr,
                                   modeless_proc, reinterpret_cast<LPARAM>(how));
  if (dialog) ShowWindow(dialog, SW_SHOW);
  return dialog;
}

void show_for_a_while(HINSTANCE instance, int template_id, const Modeless* how) {
  HWND dialog = show_modeless(instance, template_id, how);
  pump_for(kEmptyShownMs);
  if (dialog) DestroyWindow(dialog);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, 0x828};
  InitCommonControlsEx(&controls);
  if (DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_WARNING), nullptr, modal_proc, 0) != 1)
    return 2;

  const Modeless emptied = {RemoveAll, "Emptied dialog"};
  const Modeless partial = {KeepStaticAndCancel, "Partial dialog"};
  show_for_a_while(instance, IDD_CONFIRM, &emptied);
  show_for_a_while(instance, IDD_UPLOADING, &partial);

  const Modeless quick = {KeepAll, "Quick dialog"};
  for (int i = 0; i < kQuickDialogs; ++i) {
    HWND dialog = show_modeless(instance, IDD_CONNECTING, &quick);
    // Every few rounds the dialog lives a few milliseconds, the others none.
    if (i % 4 == 0) pump_for(1 + i % 7);
    if (dialog) DestroyWindow(dialog);
  }

  MessageBoxA(nullptr, "Probe message", "Probe caption", MB_OK | MB_TASKMODAL);
  if (DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_SUCCESS), nullptr, modal_proc, 0) != 1)
    return 3;
  return 0;
}
