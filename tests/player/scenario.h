// The host scenario player: plays the user of one journey from a scenario
// file (see tests/scenarios/README.md) through the headless dialog manager.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// Loads a scenario from its text; false with a message on a syntax error.
bool scenario_load_text(const char* text, char* error, int error_size);
bool scenario_load_file(const char* path, char* error, int error_size);
// Forgets the loaded scenario (in-process tests).
void scenario_unload(void);

// The set-up lines of the loaded scenario.
int scenario_pc_addresses(uint32_t* out, int max);  // -1 when not given
bool scenario_clock(uint32_t* start_ms, double* speed);
const char* scenario_image_path(void);  // null when not given

// Called by the dialog manager on the dialog's own thread: plays at most
// one step that belongs to this dialog. True when it did something.
bool scenario_play_for(HWND dialog);

// Called by MessageBoxA: waits for the scenario to reach a message step,
// checks the box against it and lets the user close it with the step's
// button; returns the button's id.
int scenario_message_box(const char* text, const char* caption, UINT type);

// Starts the watchdog that fails a scenario that stops making progress.
void scenario_start_watchdog(void);
