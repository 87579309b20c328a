// The wizard's spine: start-up, the dialogs of both modes in order, and
// the hand-over to the TFTP listener.
#pragma once

#include "app/platform/platform.h"

// Runs the wizard. Returns the exit code (see ending.h) when the run ends
// before the listener takes over; otherwise the process ends elsewhere.
int run_wizard(HINSTANCE instance);
