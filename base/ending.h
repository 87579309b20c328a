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

// Traces the outcome, then ends the process with the code; never returns.
// The one way a run ends.
[[noreturn]] void end_run(ExitCode code);

// show_failure with the default caption, then the exit with code 1.
[[noreturn]] void fail_run(const char* text);

// "Upgrade Failed: User Abort", then the exit with code 2.
[[noreturn]] void abort_run(void);
