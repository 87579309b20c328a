// Page reads behind the connecting dialog, with credential prompts.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// The response's byte count (above 0) or 0 when the device sent nothing.
// Ends the process when the user gives up or no connection can be made.
int32_t fetch_device_page(HINSTANCE instance, uint32_t local_address,
                          uint16_t local_port, uint32_t device_address,
                          uint16_t device_port, const char* path, char* page,
                          int32_t capacity);

INT_PTR CALLBACK connecting_dialog_proc(HWND dialog, UINT message,
                                        WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK password_dialog_proc(HWND dialog, UINT message,
                                      WPARAM wparam, LPARAM lparam);
