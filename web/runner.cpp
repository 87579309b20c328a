// Page reads behind the connecting dialog: each attempt runs one HTTP
// exchange on a worker thread while the calling thread keeps dialog 105
// alive with a moving bar; a Digest challenge is answered at once (the
// device only wanted a fresh nonce) or by asking for the password.
#include "web/runner.h"

#include <stdio.h>

#include "base/ending.h"
#include "base/session.h"
#include "base/trace.h"
#include "resources/resource.h"
#include "web/digest.h"
#include "web/http.h"
#include "web/page_dialogs.h"
#include "web/page_reads.h"

namespace {

struct PageRequest {
  uint32_t local_address;
  uint16_t local_port;
  uint32_t device_address;
  uint16_t device_port;
  const char* path;
  char* page;
  int32_t capacity;
  ConnectFailure on_connect_failure;
};

static_assert((int)kPageConnectFailed == (int)kHttpConnectFailed,
              "the runner hands the exchange's connect failure on as it is");

bool thread_has_ended(HANDLE thread) {
  // GetExitCodeThread alone cannot tell a running worker from one whose
  // result is 259 bytes, so ask the handle itself.
  return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

// The record the worker reads. Only one read runs at a time, and it is
// written before each of its workers starts; an attempt abandoned at a
// retry's time limit may still read it after its read has returned, so it
// lives here rather than in the read's frame.
PageRequest page_request;

DWORD WINAPI page_request_worker(LPVOID argument) {
  const PageRequest* r = (const PageRequest*)argument;
  trace("HTTP %x:%u to %x:%u", (unsigned)r->local_address,
        (unsigned)r->local_port, (unsigned)r->device_address,
        (unsigned)r->device_port);
  return (DWORD)http_get(r->local_address, r->local_port, r->device_address,
                         r->device_port, r->path, r->page, r->capacity,
                         r->on_connect_failure);
}

// The connecting dialog's bar shows only that the read is alive: it moves
// a tenth further once a frame, a sweep in about a second, and starts
// again once past full. Each redraw of the themed bar costs a repaint
// through the window system, far more than a poll (docs/wine-costs.md).
enum {
  kConnectingFrameMs = 100,
  kConnectingBarStep = 10,
  kConnectingBarTop = 100,
};
struct ConnectingBar {
  int position;       // 0 to kConnectingBarTop
  uint32_t moved_at;  // timeGetTime() of the last move
};

HWND open_connecting_dialog(HINSTANCE instance) {
  HWND dialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_CONNECTING),
                                   nullptr, connecting_dialog_proc, 0);
  ShowWindow(dialog, SW_SHOWNORMAL);
  return dialog;
}

// One pass of the calling thread while dialog 105 is up: at most one of
// its messages, a millisecond's sleep, and once a frame a step of the
// bar. A superseded read's dialog is closed first: its stale Cancel must
// not end the run.
void poll_connecting_dialog(HWND* dialog, ConnectingBar* bar, PageReads& reads,
                            LONG my_generation) {
  if (*dialog && superseded(reads, my_generation)) {
    DestroyWindow(*dialog);
    *dialog = nullptr;
  }
  MSG msg;
  if (*dialog && PeekMessageA(&msg, *dialog, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  Sleep(1);
  // Unsigned difference: right across the clock's wrap at 2^32.
  if (*dialog && timeGetTime() - bar->moved_at >= kConnectingFrameMs) {
    bar->position += kConnectingBarStep;
    if (bar->position > kConnectingBarTop) bar->position = 0;
    SendDlgItemMessageA(*dialog, IDC_PROGRESS, PBM_SETPOS,
                        (WPARAM)bar->position, 0);
    bar->moved_at = timeGetTime();
  }
}

bool retry_time_is_over(const PageRetry* retry) {
  // Unsigned difference: right across the clock's wrap at 2^32.
  return timeGetTime() - retry->since_ms >= retry->limit_ms;
}

// run_attempt's result for an attempt given up while it connected.
const int32_t kAttemptAbandoned = -100;

// One attempt in dialog 105, the worker polled about once a millisecond.
// Returns the exchange's result, or 0 when a later read took over; the
// worker, whose exchange the later read cancels, is then only waited for.
// With `bound`, an attempt still connecting when the time is over is
// abandoned (kAttemptAbandoned): a device that does not answer at all can
// hold a connect for about twenty seconds, and the time limit is the
// user's to rely on.
int32_t run_attempt(HWND* dialog, ConnectingBar* bar, PageReads& reads,
                    LONG my_generation, const PageRetry* bound,
                    bool* taken_over) {
  EnterCriticalSection(&reads.lock);
  HANDLE worker = nullptr;
  *taken_over = reads.generation != my_generation;
  if (!*taken_over) {
    // The attempt before has ended (an abandoned one ends the read).
    forget_exchange_acceptance();
    worker = CreateThread(nullptr, 0, page_request_worker, &page_request, 0,
                          nullptr);
  }
  LeaveCriticalSection(&reads.lock);
  if (!worker) return 0;

  for (;;) {
    if (thread_has_ended(worker)) break;
    if (bound && retry_time_is_over(bound) && !exchange_accepted()) {
      // The cancel leaves the worker nothing to send or to write, should
      // its connect still succeed; the run ends before another read.
      cancel_current_exchange();
      trace("Status read: still connecting at the time limit; abandoned\n");
      CloseHandle(worker);  // the thread runs on, inert, to its end
      return kAttemptAbandoned;
    }
    poll_connecting_dialog(dialog, bar, reads, my_generation);
  }
  DWORD result = 0;
  GetExitCodeThread(worker, &result);
  CloseHandle(worker);
  *taken_over = superseded(reads, my_generation);
  return *taken_over ? 0 : (int32_t)result;
}

// A device still restarting refuses the connection or accepts it and
// closes it without a word; anything else is its answer.
bool worth_retrying(int32_t result) {
  return result == 0 || result == kHttpConnectFailed;
}

enum RetryWait { RetryDue, RetryTimeOver, RetryTakenOver };

// Between two attempts: dialog 105 stays up, its bar moving and its Cancel
// live, until the next attempt is due (spacing after the last one began)
// or the time is over.
RetryWait wait_for_next_attempt(HWND* dialog, ConnectingBar* bar,
                                PageReads& reads, LONG my_generation,
                                const PageRetry* retry, uint32_t began) {
  for (;;) {
    if (superseded(reads, my_generation)) return RetryTakenOver;
    if (retry_time_is_over(retry)) return RetryTimeOver;
    if (timeGetTime() - began >= retry->spacing_ms) return RetryDue;
    poll_connecting_dialog(dialog, bar, reads, my_generation);
  }
}

// Attempts behind one dialog 105: one, or with `retry` as many as its time
// allows while the device refuses or answers with nothing. `bound` is the
// time limit for attempts that are still connecting (none once the device
// has answered with a challenge). An abandoned attempt has no outcome of
// its own: the one before it stands, or, when it was the first, the
// connection that could not be made.
int32_t run_attempts(HINSTANCE instance, ConnectingBar* bar, PageReads& reads,
                     LONG my_generation, const PageRetry* retry,
                     const PageRetry* bound, int* retries, bool* taken_over) {
  HWND dialog = open_connecting_dialog(instance);
  int32_t result = kHttpConnectFailed;
  for (;;) {
    uint32_t began = timeGetTime();
    int32_t outcome =
        run_attempt(&dialog, bar, reads, my_generation, bound, taken_over);
    if (outcome != kAttemptAbandoned) result = outcome;
    if (*taken_over || !retry || !worth_retrying(result)) break;
    RetryWait next =
        wait_for_next_attempt(&dialog, bar, reads, my_generation, retry, began);
    if (next == RetryTakenOver) {
      *taken_over = true;
      break;
    }
    const char* last = result == 0 ? "empty answer" : "no connection";
    if (next == RetryTimeOver) {
      trace("Status read: time over after %d retries; last outcome: %s\n",
            *retries, last);
      break;
    }
    trace("Status read retry %d: %s\n", ++*retries, last);
  }
  if (dialog) DestroyWindow(dialog);
  return result;
}

// The read: attempts behind dialog 105 until a result that is not a
// challenge, answering each challenge at once or with the password dialog.
int32_t read_page(HINSTANCE instance, const PageRequest& request,
                  const PageRetry* retry) {
  PageReads& reads = page_reads();
  LONG my_generation = take_over_page_reads(reads);
  page_request = request;

  ConnectingBar bar = {0, timeGetTime()};
  int immediate_retries = 0;
  int retries = 0;
  const PageRetry* bound = retry;
  for (;;) {
    bool taken_over = false;
    int32_t result = run_attempts(instance, &bar, reads, my_generation, retry,
                                  bound, &retries, &taken_over);
    if (taken_over) return end_page_read(reads, 0);
    if (result != kHttpChallenge) return end_page_read(reads, result);
    // The device has answered: its further attempts run to their end.
    bound = nullptr;

    // A usable challenge. A new nonce under credentials already given is
    // answered once at once; anything else asks the user.
    if (digest_state.password[0] != '\0' && digest_state.nonce_count == 0 &&
        immediate_retries == 0) {
      immediate_retries = 1;
      continue;
    }
    // The read's number goes with the dialog, so that it can tell at once
    // whether a later read has taken over before it registered.
    INT_PTR ok =
        DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_PASSWORD), nullptr,
                        password_dialog_proc, (LPARAM)my_generation);
    // A Cancel that crossed the take-over answers a question no longer
    // asked: the later read goes on, and this one ends quietly.
    if (ok == kPasswordSuperseded || superseded(reads, my_generation))
      return end_page_read(reads, 0);
    if (!ok) abort_run();
    immediate_retries = 0;
  }
}

}  // namespace

int32_t fetch_device_page(HINSTANCE instance, uint32_t local_address,
                          uint16_t local_port, uint32_t device_address,
                          uint16_t device_port, const char* path, char* page,
                          int32_t capacity) {
  PageRequest request = {
      local_address, local_port, device_address, device_port,
      path,          page,       capacity,       ConnectFailureEndsRun};
  return read_page(instance, request, nullptr);
}

int32_t fetch_device_page_retrying(HINSTANCE instance, uint32_t local_address,
                                   uint16_t local_port, uint32_t device_address,
                                   uint16_t device_port, const char* path,
                                   char* page, int32_t capacity,
                                   const PageRetry* retry) {
  PageRequest request = {
      local_address, local_port, device_address, device_port,
      path,          page,       capacity,       ConnectFailureReported};
  return read_page(instance, request, retry);
}
