// The robot that plays a scenario file (tests/scenarios/README.md) against
// the real exe under Wine: the steps it reads, and the window helpers the
// player uses to find, read and drive the exe's dialogs across processes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The scenario language, read as the host player reads it, and the check
// of a step both players share.
#include "tests/player/scenario_file.h"
#include "tests/player/step_check.h"

// ---- windows of the exe --------------------------------------------------------

// The text of a window through WM_GETTEXT, sent with a time-out (the
// control lives in another process).
std::string window_text(HWND window);
std::string caption_of(HWND window);
std::string class_of(HWND window);

// A control id as the templates write it: statics without id are -1.
int control_id(HWND control);

// The direct child with that id, or null.
HWND child_with_id(HWND dialog, int id);

// The template a dialog window was made from: the one whose full set of
// control ids the window carries; 0 when it matches none (yet).
int recognise_template(HWND dialog);

// True when the window has the shape of a system message box.
bool looks_like_message_box(HWND window);

// The text of a message box (its static with id 0xFFFF).
std::string message_box_text(HWND box);

// Sends a message and waits for its result at most 5 s; false on time-out.
bool send_with_timeout(HWND window, UINT message, WPARAM wparam,
                       LPARAM lparam, LRESULT* result = nullptr,
                       UINT milliseconds = 5000);

// Saves the window's screen area as a 24-bit .bmp file.
bool save_screenshot(HWND window, const char* path);

// C-style quoting, as the transcripts write texts.
inline std::string quoted(const std::string& text) { return quote_text(text); }
