// What the headless dialog manager offers the scenario player and the
// in-process tests: the state of a window as a user would see it, and the
// user's own inputs (typing, choosing, clicking).
#pragma once

#include <string>
#include <vector>

#include "host_api.h"

// Template id of a dialog (0 for a control or a dead handle).
int host_window_template(HWND window);
bool host_window_visible(HWND window);
std::string host_window_caption(HWND window);

// Control state; a control id the template lacks fails the run loudly.
bool host_control_exists(HWND dialog, int id);
std::string host_control_text(HWND dialog, int id);
std::vector<std::string> host_combo_items(HWND dialog, int id);
int host_combo_selection(HWND dialog, int id);
void host_progress_state(HWND dialog, int id, int* low, int* high, int* pos);
// Id of the control with the keyboard focus, or 0.
int host_focus_id(HWND dialog);

// The user's inputs. Each behaves as the real control does: an edit with
// ES_UPPERCASE turns letters to upper case, the IP-address control keeps
// four fields of 0 to 255, a combo-box choice notifies the dialog.
void host_user_type(HWND dialog, int id, const char* text);
bool host_user_select(HWND dialog, int id, int index);
void host_user_click(HWND dialog, int id);
void host_user_close(HWND dialog);
// Enter and Escape as the modal dialog manager handles them; modeless
// dialogs pumped without a dialog-message step ignore both.
void host_user_key_enter(HWND dialog);
void host_user_key_escape(HWND dialog);

// The newest visible dialog of that template, or null.
HWND host_find_dialog(int template_id);

// Reports a misuse that must fail the run (a wrong control id, an
// unsupported message): transcript line, then exit code 97.
[[noreturn]] void host_fail_loudly(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Quotes a text for the transcript: C escapes inside double quotes.
std::string host_quote(const char* text);
