// The support log: every trace line of the run, each after the milliseconds
// since the log was opened, in a file of the user's temporary folder that a
// user whose upgrade failed can send. The program keeps its newest ten logs
// there. A folder that cannot be written costs the run its log, nothing
// more.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app/platform/platform.h"

enum { kKeptSupportLogs = 10, kSupportLogLineSize = 4200 };

// Makes this run's log ("orva_upgrade-YYYYMMDD-HHMMSS.log" from the local
// time, "-2.log" and so on when the name is taken) and removes the
// program's own logs beyond the newest ten. False, with no log, when the
// folder refuses the file. Once, on the main thread, at start-up.
bool open_support_log(void);

// The same for a given local time (for tests; the run uses the clock's).
bool open_support_log_at(const SYSTEMTIME* now);

// Appends one line to the open log, straight to the file; does nothing
// while no log is open. Any thread.
void write_support_log(const char* text);

// The open log's path, or "" when there is none.
const char* support_log_path(void);

// Ends the log: later lines go nowhere (for tests; a run keeps its log
// open until the process ends).
void close_support_log(void);

// ---- the pieces, for tests
// ---------------------------------------------------

// The log's file name for that local time; suffix 0 or 1 gives none,
// 2 and up "-N" before ".log". Returns its length (cut to size).
size_t format_support_log_name(char* out, size_t size, const SYSTEMTIME* time,
                               int suffix);

// True when `name` is exactly one of the program's log names; *order
// then sorts the logs oldest first (time, then suffix).
bool read_support_log_name(const char* name, uint64_t* order);

// One log line: the milliseconds, a blank, the text with one trailing
// "\n" left out (not that of a closing "\r\n") and every other control
// character, and the backslash, written as an escape (\r, \n, \t, \ooo,
// \\), so that a trace is always one line and reads back unambiguously;
// then "\r\n".
// Returns its length (cut to size, which kSupportLogLineSize always fits).
size_t format_support_log_line(char* out, size_t size, DWORD milliseconds,
                               const char* text);

// Deletes the program's own logs in `folder` (which ends in its
// separator) beyond the newest `keep` (1 to 10), never the file named `spared`
// (may be null). Nothing else in the folder is touched. Returns how many
// it deleted.
int prune_support_logs(const char* folder, int keep, const char* spared);
