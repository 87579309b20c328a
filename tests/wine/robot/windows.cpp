// Window helpers of the robot: reading another process's dialogs and
// controls, recognising which template a dialog was made from, and saving
// a screenshot of a window. Every message sent across processes has a
// time-out, so that a busy or hung exe never blocks the robot.
#include <stdio.h>
#include <stdlib.h>

#include <set>

#include "app/platform/host/dialog_templates.h"
#include "tests/wine/robot/robot.h"

bool send_with_timeout(HWND window, UINT message, WPARAM wparam,
                       LPARAM lparam, LRESULT* result, UINT milliseconds) {
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutA(window, message, wparam, lparam, SMTO_NORMAL,
                           milliseconds, &answer))
    return false;
  if (result) *result = (LRESULT)answer;
  return true;
}

std::string window_text(HWND window) {
  LRESULT length = 0;
  if (!send_with_timeout(window, WM_GETTEXTLENGTH, 0, 0, &length) ||
      length < 0)
    return "";
  std::vector<char> buffer((size_t)length + 2, '\0');
  LRESULT copied = 0;
  if (!send_with_timeout(window, WM_GETTEXT, (WPARAM)buffer.size(),
                         (LPARAM)buffer.data(), &copied))
    return "";
  return std::string(buffer.data());
}

std::string caption_of(HWND window) {
  char text[512] = "";
  GetWindowTextA(window, text, (int)sizeof text);
  return text;
}

std::string class_of(HWND window) {
  char name[128] = "";
  GetClassNameA(window, name, (int)sizeof name);
  return name;
}

int control_id(HWND control) {
  int id = GetDlgCtrlID(control);
  // Templates write a static without id as -1; a 16-bit template stores
  // that as 0xFFFF.
  if ((id & 0xFFFF) == 0xFFFF) return -1;
  return id;
}

HWND child_with_id(HWND dialog, int id) {
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (control_id(c) == id) return c;
  return nullptr;
}

namespace {

std::set<int> ids_of_window(HWND dialog) {
  std::set<int> ids;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    ids.insert(control_id(c));
  return ids;
}

std::set<int> ids_of_template(const DialogTemplate& t) {
  std::set<int> ids;
  for (int i = 0; i < t.control_count; ++i) ids.insert(t.controls[i].id);
  return ids;
}

// The dialog's client size in dialog units, or false when the dialog's
// base units cannot be read.
bool client_size_in_units(HWND dialog, int* cx, int* cy) {
  RECT client;
  if (!GetClientRect(dialog, &client)) return false;
  RECT unit = {0, 0, 400, 800};  // large, so that rounding stays small
  if (!MapDialogRect(dialog, &unit) || unit.right <= 0 || unit.bottom <= 0)
    return false;
  *cx = (int)((client.right * 400L + unit.right / 2) / unit.right);
  *cy = (int)((client.bottom * 800L + unit.bottom / 2) / unit.bottom);
  return true;
}

// Without the base units, the scale comes from a control of the
// template: its size in pixels against its size in dialog units.
bool client_size_by_control(HWND dialog, const DialogTemplate& t, int* cx,
                            int* cy) {
  RECT client;
  if (!GetClientRect(dialog, &client)) return false;
  for (int i = 0; i < t.control_count; ++i) {
    const TemplateControl& c = t.controls[i];
    HWND window = c.id == -1 ? nullptr : child_with_id(dialog, c.id);
    RECT r;
    if (!window || !GetWindowRect(window, &r) || c.cx <= 0 || c.cy <= 0)
      continue;
    long width = r.right - r.left, height = r.bottom - r.top;
    if (width <= 0 || height <= 0 || class_of(window) == "ComboBox") continue;
    *cx = (int)(client.right * (long)c.cx / width);
    *cy = (int)(client.bottom * (long)c.cy / height);
    return true;
  }
  return false;
}

}  // namespace

int recognise_template(HWND dialog) {
  std::set<int> ids = ids_of_window(dialog);
  std::vector<const DialogTemplate*> candidates;
  for (int i = 0; i < kDialogTemplateCount; ++i)
    if (ids_of_template(kDialogTemplates[i]) == ids)
      candidates.push_back(&kDialogTemplates[i]);
  if (candidates.empty()) return 0;
  if (candidates.size() == 1) return candidates[0]->id;
  // Templates with the same controls (the two address layouts) differ in
  // size: take the one nearest to the dialog's client size.
  const DialogTemplate* best = candidates[0];
  long best_distance = -1;
  for (const DialogTemplate* t : candidates) {
    int cx, cy;
    if (!client_size_in_units(dialog, &cx, &cy) &&
        !client_size_by_control(dialog, *t, &cx, &cy))
      continue;
    long distance = labs((long)cx - t->cx) + labs((long)cy - t->cy);
    if (best_distance < 0 || distance < best_distance) {
      best = t;
      best_distance = distance;
    }
  }
  return best->id;
}

// A message box as the system builds it: its text in a static with id
// 0xFFFF, its icon static (id 0x440 under Wine, 0x14 on Windows, present
// even when the box shows no icon), one or more of the standard buttons
// (IDOK to IDCONTINUE) and nothing else. No template of ours has an icon
// static with either id, so a dialog of ours caught while it is being
// built or torn down never passes for one. Message boxes shown without a
// parent window have no owner, so the owner is no part of the test.
bool looks_like_message_box(HWND window) {
  bool text = false, icon = false, button = false;
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    int id = GetDlgCtrlID(c) & 0xFFFF;
    std::string kind = class_of(c);
    if (id == 0xFFFF && kind == "Static") {
      text = true;
    } else if ((id == 0x440 || id == 0x14) && kind == "Static") {
      icon = true;
    } else if (id >= IDOK && id <= IDCONTINUE && kind == "Button") {
      button = true;
    } else {
      return false;
    }
  }
  return text && icon && button;
}

std::string message_box_text(HWND box) {
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (control_id(c) == -1 && class_of(c) == "Static") {
      std::string text = window_text(c);
      if (!text.empty()) return text;
    }
  return "";
}

namespace {

void put16(std::vector<unsigned char>* out, unsigned value) {
  out->push_back((unsigned char)(value & 0xFF));
  out->push_back((unsigned char)((value >> 8) & 0xFF));
}

void put32(std::vector<unsigned char>* out, unsigned long value) {
  put16(out, (unsigned)(value & 0xFFFF));
  put16(out, (unsigned)((value >> 16) & 0xFFFF));
}

}  // namespace

bool save_screenshot(HWND window, const char* path) {
  RECT r;
  if (!GetWindowRect(window, &r)) return false;
  int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  if (!screen) return false;
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as a .bmp stores rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap =
      CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (memory && bitmap && bits) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY) !=
         FALSE;
    GdiFlush();
    SelectObject(memory, old);
  }
  if (ok) {
    unsigned long stride = ((unsigned long)width * 3 + 3) & ~3UL;
    unsigned long size = stride * (unsigned long)height;
    std::vector<unsigned char> header;
    header.push_back('B');
    header.push_back('M');
    put32(&header, 14 + 40 + size);
    put32(&header, 0);
    put32(&header, 14 + 40);
    put32(&header, 40);
    put32(&header, (unsigned long)width);
    put32(&header, (unsigned long)height);
    put16(&header, 1);
    put16(&header, 24);
    put32(&header, BI_RGB);
    put32(&header, size);
    put32(&header, 2835);  // 72 dpi
    put32(&header, 2835);
    put32(&header, 0);
    put32(&header, 0);
    FILE* f = fopen(path, "wb");
    ok = f && fwrite(header.data(), 1, header.size(), f) == header.size() &&
         fwrite(bits, 1, size, f) == size;
    if (f) ok = fclose(f) == 0 && ok;
  }
  if (bitmap) DeleteObject(bitmap);
  if (memory) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}
