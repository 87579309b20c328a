// The device's status page "/admin/advanced": its five labelled values.
#pragma once

#include "base/session.h"

// Copies the value that follows `label` in the page into field (at most
// bound characters and a NUL). Returns field, or null with field untouched.
char* scrape_labelled_value(const char* page, const char* label, char* field,
                            int bound);

// The five values into `info`, each only where the page holds its label
// (a missing label keeps the field as it was); the log says what was
// taken and which labels were missing.
void read_status_values(const char* page, DeviceInfo* info);
