// How a run ends: the failure box, the dialog centring every dialog does,
// and the process exit with a code that tells a caller what happened.
#pragma once

#include "app/platform/platform.h"

// 0 only when the success dialog was shown; 1 after any failure message;
// 2 when the user ended the run.
enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitUserEnded = 2 };

// Every message box of the wizard: MessageBoxA, its caption and text
// traced first.
int show_message_box(HWND owner, const char* text, const char* caption,
                     UINT type);

// Task-modal message box without owner; a null caption means the default
// "ORVA Firwmare Upgrade Error". Does not end the process.
void show_failure(const char* text, const char* caption = nullptr);

// Traces the dialog's caption as it opens, then moves the dialog to the
// middle of the primary screen (top of Z order). Called once the caption
// is set.
void centre_on_screen(HWND dialog);

// Traces how a dialog ends, from the command that ends it: the caption and
// the control's own text ("Upgrade", "Cancel", ...); a Cancel that no
// control sent is Esc or the close box. `how` overrides the control's
// text (a command that a thread of the program sent). Remembered for the
// run's outcome line.
void trace_dialog_end(HWND dialog, WPARAM command, LPARAM control,
                      const char* how = nullptr);

// trace_dialog_end, then EndDialog with `result`.
void end_dialog(HWND dialog, INT_PTR result, WPARAM command, LPARAM control);

// What the outcome line says beside the exit code, when no message box
// says it (the version the device reports after a success; why a run
// ended without a word).
void note_outcome(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Traces the exit code and a last line "Outcome: ..." (success, failure
// with its message, or user abort with what the user did), then ends the
// process with the code; never returns. The one way a run ends.
[[noreturn]] void end_run(ExitCode code);

// show_failure with the default caption, then the exit with code 1.
[[noreturn]] void fail_run(const char* text);

// "Upgrade Failed: User Abort", then the exit with code 2.
[[noreturn]] void abort_run(void);
