// The record that keeps page reads one at a time, and its take-over: a
// read that starts while an earlier one is still in progress ends that
// one first. The request runner and the password dialog share it.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// Page reads share the page buffer, device_info and the Digest state, so
// two must never run at once. A read that starts while an earlier one (the
// download command's, on the main thread) is still in progress ends that
// one in whatever state it is: its exchange is cancelled, its password
// dialog closed, and it starts no further attempt. The later read begins
// only once the earlier has returned and no attempt's worker is left
// running (one abandoned at a retry's time limit may still be connecting),
// so nothing the earlier wrote can race with what the later reads. All
// fields are under the lock.
struct PageReads {
  CRITICAL_SECTION lock;
  LONG generation;        // the newest read's number; a change supersedes
  bool read_in_progress;  // from a read's take-over until it returns
  HWND password_dialog;   // the read in progress's dialog 104, or null
  int workers_running;    // attempt workers started and not yet ended
};

// What the password dialog of a superseded read ends with.
const INT_PTR kPasswordSuperseded = 2;

// The process's one record, its lock initialised in place on first use.
PageReads& page_reads(void);

// Makes this read the one in progress, ending an earlier one first (its
// exchange cancelled, its password dialog closed, then waited for until it
// has returned and no worker is left). Returns the read's number.
LONG take_over_page_reads(PageReads& reads);

// Whether a later read has taken over from read `my_generation`.
bool superseded(PageReads& reads, LONG my_generation);

// The read is returning: a later one waiting to take over may start.
void end_page_read(PageReads& reads);

// A worker has ended (its start is counted where it is created, under the
// lock).
void end_page_worker(PageReads& reads);

// Dialog 104 as the open password dialog of read `generation`; false when
// a later read has already taken over. Unregistering a dialog that is no
// longer registered does nothing.
bool register_password_dialog(HWND dialog, LONG generation);
void unregister_password_dialog(HWND dialog);
