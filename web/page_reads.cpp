// Page reads one at a time: the record of the read in progress and the
// take-over by a later one.
#include "web/page_reads.h"

#include "base/messages.h"
#include "base/trace.h"
#include "web/http.h"

namespace {

const DWORD kTakeOverPollMs = 20;

bool init_page_reads(PageReads* reads) {
  InitializeCriticalSection(&reads->lock);
  return true;
}

}  // namespace

PageReads& page_reads(void) {
  // Zero-filled before anything runs; the lock is initialised where it
  // lives (a critical section may not be copied or moved), once, even when
  // two threads get here together.
  static PageReads reads;
  static bool ready = init_page_reads(&reads);
  (void)ready;
  return reads;
}

LONG take_over_page_reads(PageReads& reads) {
  EnterCriticalSection(&reads.lock);
  LONG mine = ++reads.generation;
  bool earlier = reads.read_in_progress;
  LeaveCriticalSection(&reads.lock);
  if (earlier) trace("Page read superseded; ending the earlier one\n");
  for (;;) {
    EnterCriticalSection(&reads.lock);
    if (!reads.read_in_progress && reads.workers_running == 0) {
      reads.read_in_progress = true;
      // No worker of an earlier read is left: exchanges may run again.
      clear_exchange_cancel();
      LeaveCriticalSection(&reads.lock);
      return mine;
    }
    // Again on every pass: the earlier read may move between states.
    cancel_current_exchange();
    if (reads.password_dialog) {
      PostMessageA(reads.password_dialog, kSupersededMessage, 0, 0);
      reads.password_dialog = nullptr;
    }
    LeaveCriticalSection(&reads.lock);
    Sleep(kTakeOverPollMs);
  }
}

void end_page_worker(PageReads& reads) {
  EnterCriticalSection(&reads.lock);
  --reads.workers_running;
  LeaveCriticalSection(&reads.lock);
}

bool superseded(PageReads& reads, LONG my_generation) {
  EnterCriticalSection(&reads.lock);
  bool stale = reads.generation != my_generation;
  LeaveCriticalSection(&reads.lock);
  return stale;
}

void end_page_read(PageReads& reads) {
  EnterCriticalSection(&reads.lock);
  reads.read_in_progress = false;
  LeaveCriticalSection(&reads.lock);
}

bool register_password_dialog(HWND dialog, LONG generation) {
  PageReads& reads = page_reads();
  EnterCriticalSection(&reads.lock);
  bool current = reads.generation == generation;
  if (current) reads.password_dialog = dialog;
  LeaveCriticalSection(&reads.lock);
  return current;
}

void unregister_password_dialog(HWND dialog) {
  PageReads& reads = page_reads();
  EnterCriticalSection(&reads.lock);
  if (reads.password_dialog == dialog) reads.password_dialog = nullptr;
  LeaveCriticalSection(&reads.lock);
}
