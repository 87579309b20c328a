// The wizard's spine: start-up, the dialogs of both modes in order, the
// hand-over to the TFTP listener, and the rest of the run on its thread.
#pragma once

#include "app/platform/platform.h"

// Runs the wizard on the main thread. Returns the exit code (see ending.h)
// when the run ends before the listener takes over; after that the main
// thread only waits, and the run ends in finish_run.
int run_wizard(HINSTANCE instance);

// The listener thread's body (its argument the TftpListener): waits for
// the device's read request, serves the image, waits for the flash, reads
// the status back and shows the verdict; the run ends here.
[[noreturn]] DWORD WINAPI finish_run(LPVOID listener);
