// Page reads behind the connecting dialog: each attempt runs one HTTP
// exchange on a worker thread while the calling thread keeps dialog 105
// alive with a moving bar; a Digest challenge is answered at once (the
// device only wanted a fresh nonce) or by asking for the password.
#include "web/runner.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/ending.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "resources/resource.h"
#include "web/digest.h"
#include "web/http.h"
#include "web/page_dialogs.h"
#include "web/page_reads.h"

namespace {

// One attempt: what its worker reads and writes, in a record of its own.
// It has two owners, the read and the worker, and the last to let go frees
// it: a worker abandoned at a retry's time limit, or still running when a
// later read takes over, writes only into its own record, never into the
// page of a read that began after it.
struct Attempt {
  LONG owners;
  HttpTarget target;
  char path[128];
  DigestState* digest;
  ConnectFailure on_connect_failure;
  int32_t capacity;
  ExchangeResult result;  // the worker's, written before it lets go
  char page[1];           // capacity + 1 bytes
};

Attempt* new_attempt(const PageRead& read, ConnectFailure on_connect_failure) {
  size_t size = offsetof(Attempt, page) + (size_t)read.capacity + 1;
  Attempt* attempt = (Attempt*)calloc(1, size);
  if (!attempt) fail_run("Upgrade Failed: Can't malloc for the page read");
  attempt->owners = 2;
  attempt->target = read.target;
  copy_text(attempt->path, sizeof attempt->path, read.path);
  attempt->digest = read.digest;
  attempt->on_connect_failure = on_connect_failure;
  attempt->capacity = read.capacity;
  return attempt;
}

void let_go(Attempt* attempt) {
  if (InterlockedDecrement(&attempt->owners) == 0) free(attempt);
}

bool thread_has_ended(HANDLE thread) {
  return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

DWORD WINAPI attempt_worker(LPVOID argument) {
  Attempt* attempt = (Attempt*)argument;
  const HttpTarget& t = attempt->target;
  char local[16], device[16];
  trace("HTTP %x:%u to %x:%u (%s to %s)", (unsigned)t.local_address,
        (unsigned)t.local_port, (unsigned)t.device_address,
        (unsigned)t.device_port,
        format_address(local, sizeof local, t.local_address),
        format_address(device, sizeof device, t.device_address));
  attempt->result = http_get(t, attempt->path, attempt->page, attempt->capacity,
                             attempt->digest, attempt->on_connect_failure);
  let_go(attempt);
  end_page_worker(page_reads());
  return 0;
}

// The connecting dialog's bar shows only that the read is alive: it moves
// a tenth further once a frame, twice a second, and starts again once past
// full. Each redraw of the themed bar costs a repaint through the window
// system, far more than a wake: docs/wine-costs.md says why so few.
enum {
  kConnectingFrameMs = 500,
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

// One pass of the calling thread while dialog 105 is up: the bar's step
// when its frame is due, the dialog's messages, then a wait for the
// worker's end (`worker`, null for none), a message, the next frame or
// `longest_ms`, whichever comes first. So the thread wakes once a frame
// while nothing happens, and at once for the user or the worker. A
// superseded read's dialog is closed first: its stale Cancel must not end
// the run; without a dialog a frame is still the longest wait, so that a
// take-over is seen soon.
void wait_in_connecting_dialog(HWND* dialog, ConnectingBar* bar,
                               PageReads& reads, LONG my_generation,
                               HANDLE worker, DWORD longest_ms) {
  if (*dialog && superseded(reads, my_generation)) {
    DestroyWindow(*dialog);
    *dialog = nullptr;
  }
  DWORD wait = kConnectingFrameMs;
  if (*dialog) {
    // Unsigned difference: right across the clock's wrap at 2^32.
    DWORD since_move = timeGetTime() - bar->moved_at;
    if (since_move >= (DWORD)kConnectingFrameMs) {
      bar->position += kConnectingBarStep;
      if (bar->position > kConnectingBarTop) bar->position = 0;
      SendDlgItemMessageA(*dialog, IDC_PROGRESS, PBM_SETPOS,
                          (WPARAM)bar->position, 0);
      bar->moved_at = timeGetTime();
      since_move = 0;
    }
    wait = (DWORD)kConnectingFrameMs - since_move;
    pump_dialog_messages(*dialog);
  }
  if (longest_ms < wait) wait = longest_ms;
  MsgWaitForMultipleObjects(worker ? 1 : 0, &worker, FALSE, wait,
                            QS_ALLINPUT);
}

// Milliseconds until `limit_ms` have passed since `since_ms`; 0 once they
// have.
DWORD time_left(uint32_t since_ms, uint32_t limit_ms) {
  // Unsigned difference: right across the clock's wrap at 2^32.
  uint32_t passed = timeGetTime() - since_ms;
  return passed >= limit_ms ? 0 : (DWORD)(limit_ms - passed);
}

bool retry_time_is_over(const PageRetry* retry) {
  return time_left(retry->since_ms, retry->limit_ms) == 0;
}

// How an attempt ended, for the read.
enum AttemptEnd {
  AttemptDone,       // the exchange ended; its result stands
  AttemptAbandoned,  // still connecting at the retry's time limit
  AttemptTakenOver,  // a later read took over
};

struct AttemptOutcome {
  AttemptEnd end;
  ExchangeResult result;  // AttemptDone only
};

// One attempt in dialog 105, waiting on the worker.
// The exchange's result, with its page copied into the read's buffer; or
// taken over when a later read has, and the worker, whose exchange the
// later read cancels, is then only waited for. With `bound`, an attempt
// still connecting when the time is over is abandoned: a device that does
// not answer at all can hold a connect for about twenty seconds, and the
// time limit is the user's to rely on.
AttemptOutcome run_attempt(const PageRead& read, ConnectFailure on_failure,
                           HWND* dialog, ConnectingBar* bar,
                           PageReads& reads, LONG my_generation,
                           const PageRetry* bound) {
  Attempt* attempt = new_attempt(read, on_failure);
  EnterCriticalSection(&reads.lock);
  HANDLE worker = nullptr;
  bool taken_over = reads.generation != my_generation;
  if (!taken_over) {
    // The attempt before has ended (an abandoned one ends the read).
    forget_exchange_acceptance();
    worker = CreateThread(nullptr, 0, attempt_worker, attempt, 0, nullptr);
    if (worker) ++reads.workers_running;
  }
  LeaveCriticalSection(&reads.lock);
  if (!worker) {
    free(attempt);
    return {AttemptTakenOver, {ExchangeCancelled, 0}};
  }

  for (;;) {
    if (thread_has_ended(worker)) break;
    if (bound && retry_time_is_over(bound) && !exchange_accepted()) {
      // The cancel leaves the worker nothing to send or to write, should
      // its connect still succeed; it runs on, inert, to its end, and
      // frees its record.
      cancel_current_exchange();
      trace("Status read: still connecting at the time limit; abandoned\n");
      CloseHandle(worker);
      let_go(attempt);
      return {AttemptAbandoned, {ExchangeCancelled, 0}};
    }
    wait_in_connecting_dialog(
        dialog, bar, reads, my_generation, worker,
        bound ? time_left(bound->since_ms, bound->limit_ms) : INFINITE);
  }
  CloseHandle(worker);
  AttemptOutcome outcome = {AttemptDone, attempt->result};
  if (superseded(reads, my_generation)) {
    outcome.end = AttemptTakenOver;
  } else {
    // The read takes the worker's page over.
    memcpy(read.page, attempt->page, (size_t)outcome.result.length + 1);
  }
  let_go(attempt);
  return outcome;
}

// A device still restarting refuses the connection or accepts it and
// closes it without a word; anything else is its answer.
bool worth_retrying(const ExchangeResult& result) {
  return result.outcome == ExchangeSilent ||
         result.outcome == ExchangeConnectFailed;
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
    DWORD due_in = time_left(began, retry->spacing_ms);
    if (due_in == 0) return RetryDue;
    DWORD over_in = time_left(retry->since_ms, retry->limit_ms);
    wait_in_connecting_dialog(dialog, bar, reads, my_generation, nullptr,
                              due_in < over_in ? due_in : over_in);
  }
}

// The attempts of a read that tries again, told in a few lines rather than
// one each: the first retry, every tenth, and how the read ended.
struct RetryTally {
  uint32_t began_ms;  // the first attempt's start (timeGetTime)
  int retries;
  int refused;
  int timed_out;  // the connect's own time-out, or abandoned at the limit
  int other_failures;
  int empty_answers;
};

enum { kRetryLineEvery = 10 };

void tally_attempt(RetryTally* tally, const AttemptOutcome& attempt) {
  if (attempt.end == AttemptAbandoned) {
    ++tally->timed_out;
  } else if (attempt.result.outcome == ExchangeSilent) {
    ++tally->empty_answers;
  } else if (attempt.result.outcome == ExchangeConnectFailed) {
    int error = latest_connect_outcome().error;
    if (error == WSAECONNREFUSED)
      ++tally->refused;
    else if (error == WSAETIMEDOUT)
      ++tally->timed_out;
    else
      ++tally->other_failures;
  }
}

// "N refused, N timed out, N other failures, N empty answers in S s".
void format_tally(const RetryTally* tally, char* out, size_t size) {
  uint32_t elapsed = timeGetTime() - tally->began_ms;
  snprintf(out, size,
           "%d refused, %d timed out, %d other failures, %d empty answers "
           "in %u.%u s",
           tally->refused, tally->timed_out, tally->other_failures,
           tally->empty_answers, (unsigned)(elapsed / 1000),
           (unsigned)(elapsed % 1000 / 100));
}

// Attempts behind one dialog 105: one, or with `retry` as many as its time
// allows while the device refuses or answers with nothing. `bound` is the
// time limit for attempts that are still connecting (none once the device
// has answered with a challenge). An abandoned attempt has no outcome of
// its own: the one before it stands, or, when it was the first, the
// connection that could not be made.
ExchangeResult run_attempts(const PageRead& read, ConnectingBar* bar,
                            PageReads& reads, LONG my_generation,
                            const PageRetry* retry, const PageRetry* bound,
                            RetryTally* tally, bool* taken_over) {
  ConnectFailure on_failure =
      retry ? ConnectFailureReported : ConnectFailureEndsRun;
  HWND dialog = open_connecting_dialog(read.instance);
  ExchangeResult result = {ExchangeConnectFailed, 0};
  char counts[160];
  for (;;) {
    uint32_t began = timeGetTime();
    AttemptOutcome attempt = run_attempt(read, on_failure, &dialog, bar,
                                         reads, my_generation, bound);
    *taken_over = attempt.end == AttemptTakenOver;
    if (attempt.end == AttemptDone) result = attempt.result;
    if (retry) tally_attempt(tally, attempt);
    if (*taken_over || !retry) break;
    if (!worth_retrying(result)) {
      format_tally(tally, counts, sizeof counts);
      // A challenge is answered by further attempts of the same read.
      if (tally->retries > 0 && result.outcome != ExchangeChallenged)
        trace("Status read: answered after %d %s (%s)\n", tally->retries,
              tally->retries == 1 ? "retry" : "retries", counts);
      break;
    }
    RetryWait next = wait_for_next_attempt(&dialog, bar, reads,
                                           my_generation, retry, began);
    if (next == RetryTakenOver) {
      *taken_over = true;
      break;
    }
    const char* last =
        result.outcome == ExchangeSilent ? "empty answer" : "no connection";
    format_tally(tally, counts, sizeof counts);
    if (next == RetryTimeOver) {
      trace("Status read: time over after %d retries; last outcome: %s (%s)\n",
            tally->retries, last, counts);
      break;
    }
    ++tally->retries;
    if (tally->retries == 1 || tally->retries % kRetryLineEvery == 0)
      trace("Status read retry %d: %s (so far %s)\n", tally->retries, last,
            counts);
  }
  if (dialog) DestroyWindow(dialog);
  return result;
}

PageResult page_result(const ExchangeResult& result) {
  switch (result.outcome) {
    case ExchangeAnswered:
      return {PageAnswered, result.length};
    case ExchangeSilent:
      return {PageSilent, 0};
    case ExchangeConnectFailed:
      return {PageConnectFailed, 0};
    case ExchangeChallenged:  // a read never ends on one
    case ExchangeCancelled:
      break;
  }
  return {PageSuperseded, 0};
}

// The read: attempts behind dialog 105 until a result that is not a
// challenge, answering each challenge at once or with the password dialog.
PageResult read_page(const PageRead& read, const PageRetry* retry) {
  PageReads& reads = page_reads();
  LONG my_generation = take_over_page_reads(reads);
  ConnectingBar bar = {0, timeGetTime()};
  int immediate_retries = 0;
  RetryTally tally = {timeGetTime(), 0, 0, 0, 0, 0};
  const PageRetry* bound = retry;
  const PageResult superseded_read = {PageSuperseded, 0};
  for (;;) {
    bool taken_over = false;
    ExchangeResult result = run_attempts(read, &bar, reads, my_generation,
                                         retry, bound, &tally, &taken_over);
    if (taken_over || result.outcome != ExchangeChallenged) {
      end_page_read(reads);
      return taken_over ? superseded_read : page_result(result);
    }
    // The device has answered: its further attempts run to their end.
    bound = nullptr;

    // A usable challenge. A new nonce under credentials already given is
    // answered once at once; anything else asks the user.
    if (read.digest->password[0] != '\0' && read.digest->nonce_count == 0 &&
        immediate_retries == 0) {
      immediate_retries = 1;
      continue;
    }
    // The read's number goes with the dialog, so that it can tell at once
    // whether a later read has taken over before it registered.
    PasswordPrompt prompt = {my_generation, read.digest};
    INT_PTR ok =
        DialogBoxParamA(read.instance, MAKEINTRESOURCEA(IDD_PASSWORD), nullptr,
                        password_dialog_proc, (LPARAM)&prompt);
    // A Cancel that crossed the take-over answers a question no longer
    // asked: the later read goes on, and this one ends quietly.
    if (ok == kPasswordSuperseded || superseded(reads, my_generation)) {
      end_page_read(reads);
      return superseded_read;
    }
    if (!ok) abort_run();
    immediate_retries = 0;
  }
}

}  // namespace

PageResult fetch_device_page(const PageRead& read) {
  return read_page(read, nullptr);
}

PageResult fetch_device_page_retrying(const PageRead& read,
                                      const PageRetry& retry) {
  return read_page(read, &retry);
}
