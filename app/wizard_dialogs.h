// The wizard's modal dialogs: welcome (141), warning (139), address (101
// for adapters, 168 for phones), recovery (142) and confirmation (103).
// Each ends with 1 for its affirmative button and 0 for Cancel.
#pragma once

#include "app/platform/platform.h"

INT_PTR CALLBACK welcome_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam);
INT_PTR CALLBACK warning_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam);
INT_PTR CALLBACK address_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam);
INT_PTR CALLBACK recovery_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                      LPARAM lparam);
INT_PTR CALLBACK confirm_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam);

// One draw of the generator, low 16 bits, as "/orva%x.bin".
void draw_tftp_file_name(void);
