// Page reads behind the connecting dialog: each attempt runs one HTTP
// exchange on a worker thread while the calling thread keeps dialog 105
// alive with a moving bar; a Digest challenge is answered at once (the
// device only wanted a fresh nonce) or by asking for the password.
#include "web/runner.h"

#include <stdio.h>

#include "base/ending.h"
#include "base/session.h"
#include "base/trace.h"
#include "recovery/recovery.h"
#include "resources/resource.h"
#include "web/digest.h"
#include "web/http.h"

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

// Page reads share the page buffer, device_info and digest_state, so two
// must never run at once. A read that starts while an earlier one (the
// download command's, on the main thread) is still in progress ends that
// one in whatever state it is: its exchange is cancelled, its password
// dialog closed, and it starts no further attempt. The later read begins
// only once the earlier has returned, so nothing the earlier wrote can
// race with what the later reads. All fields are under the lock.
struct PageReads {
  CRITICAL_SECTION lock;
  LONG generation;        // the newest read's number; a change supersedes
  bool read_in_progress;  // from a read's take-over until it returns
  HWND password_dialog;   // the read in progress's dialog 104, or null
};

// Ends the password dialog of a read that a later one has superseded.
const UINT kSupersededMessage = WM_APP + 1;
const INT_PTR kPasswordSuperseded = 2;
const DWORD kTakeOverPollMs = 20;

PageReads& page_reads() {
  static PageReads reads = [] {
    PageReads r = {};
    InitializeCriticalSection(&r.lock);
    return r;
  }();
  return reads;
}

bool thread_has_ended(HANDLE thread) {
  // GetExitCodeThread alone cannot tell a running worker from one whose
  // result is 259 bytes, so ask the handle itself.
  return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

// Makes this read the one in progress, ending an earlier one first.
// Returns the read's number.
LONG take_over_page_reads(PageReads& reads) {
  EnterCriticalSection(&reads.lock);
  LONG mine = ++reads.generation;
  bool earlier = reads.read_in_progress;
  LeaveCriticalSection(&reads.lock);
  if (earlier) trace("Page read superseded; ending the earlier one\n");
  for (;;) {
    EnterCriticalSection(&reads.lock);
    if (!reads.read_in_progress) {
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

bool superseded(PageReads& reads, LONG my_generation) {
  EnterCriticalSection(&reads.lock);
  bool stale = reads.generation != my_generation;
  LeaveCriticalSection(&reads.lock);
  return stale;
}

// The read has returned: a later one waiting to take over may start.
int32_t end_page_read(PageReads& reads, int32_t result) {
  EnterCriticalSection(&reads.lock);
  reads.read_in_progress = false;
  LeaveCriticalSection(&reads.lock);
  return result;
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

struct PollCounters {
  int polls;         // 0 to 9
  int bar_position;  // 0 to 100
};

HWND open_connecting_dialog(HINSTANCE instance) {
  HWND dialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_CONNECTING),
                                   nullptr, connecting_dialog_proc, 0);
  ShowWindow(dialog, SW_SHOWNORMAL);
  return dialog;
}

// One pass of the calling thread while dialog 105 is up: at most one of
// its messages, a millisecond's sleep, and every tenth pass a step of the
// bar. A superseded read's dialog is closed first: its stale Cancel must
// not end the run.
void poll_connecting_dialog(HWND* dialog, PollCounters* counters,
                            PageReads& reads, LONG my_generation) {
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
  if (*dialog && ++counters->polls == 10) {
    SendDlgItemMessageA(*dialog, IDC_PROGRESS, PBM_SETPOS,
                        (WPARAM)counters->bar_position, 0);
    if (++counters->bar_position > 100) counters->bar_position = 0;
    counters->polls = 0;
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
int32_t run_attempt(HWND* dialog, PollCounters* counters, PageReads& reads,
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
      return kAttemptAbandoned;
    }
    poll_connecting_dialog(dialog, counters, reads, my_generation);
  }
  DWORD result = 0;
  GetExitCodeThread(worker, &result);
  // The handle is never closed: it is the worker's own to the end.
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
RetryWait wait_for_next_attempt(HWND* dialog, PollCounters* counters,
                                PageReads& reads, LONG my_generation,
                                const PageRetry* retry, uint32_t began) {
  for (;;) {
    if (superseded(reads, my_generation)) return RetryTakenOver;
    if (retry_time_is_over(retry)) return RetryTimeOver;
    if (timeGetTime() - began >= retry->spacing_ms) return RetryDue;
    poll_connecting_dialog(dialog, counters, reads, my_generation);
  }
}

// Attempts behind one dialog 105: one, or with `retry` as many as its time
// allows while the device refuses or answers with nothing. `bound` is the
// time limit for attempts that are still connecting (none once the device
// has answered with a challenge). An abandoned attempt has no outcome of
// its own: the one before it stands, or, when it was the first, the
// connection that could not be made.
int32_t run_attempts(HINSTANCE instance, PollCounters* counters,
                     PageReads& reads, LONG my_generation,
                     const PageRetry* retry, const PageRetry* bound,
                     int* retries, bool* taken_over) {
  HWND dialog = open_connecting_dialog(instance);
  int32_t result = kHttpConnectFailed;
  for (;;) {
    uint32_t began = timeGetTime();
    int32_t outcome = run_attempt(&dialog, counters, reads, my_generation,
                                  bound, taken_over);
    if (outcome != kAttemptAbandoned) result = outcome;
    if (*taken_over || !retry || !worth_retrying(result)) break;
    RetryWait next = wait_for_next_attempt(&dialog, counters, reads,
                                           my_generation, retry, began);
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

  PollCounters counters = {0, 0};
  int immediate_retries = 0;
  int retries = 0;
  const PageRetry* bound = retry;
  for (;;) {
    bool taken_over = false;
    int32_t result = run_attempts(instance, &counters, reads, my_generation,
                                  retry, bound, &retries, &taken_over);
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
    INT_PTR ok = DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_PASSWORD),
                                 nullptr, password_dialog_proc,
                                 (LPARAM)my_generation);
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
  PageRequest request = {local_address, local_port, device_address,
                         device_port,   path,       page,
                         capacity,      ConnectFailureEndsRun};
  return read_page(instance, request, nullptr);
}

int32_t fetch_device_page_retrying(HINSTANCE instance, uint32_t local_address,
                                   uint16_t local_port,
                                   uint32_t device_address,
                                   uint16_t device_port, const char* path,
                                   char* page, int32_t capacity,
                                   const PageRetry* retry) {
  PageRequest request = {local_address, local_port, device_address,
                         device_port,   path,       page,
                         capacity,      ConnectFailureReported};
  return read_page(instance, request, retry);
}

INT_PTR CALLBACK connecting_dialog_proc(HWND dialog, UINT message,
                                        WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      char caption[64];
      snprintf(caption, sizeof caption, "Connecting with ORVA@%s",
               settings.device_label);
      SetWindowTextA(dialog, caption);
      centre_on_screen(dialog);
      if (lparam == kDiscoveryDialogParam) start_discovery(dialog);
      SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE, 0,
                          MAKELPARAM(0, 100));
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDCANCEL) {
        DestroyWindow(dialog);
        if (settings.mode == Recover) {
          show_failure("Recovery Failed: Cannot find the specified device!");
          end_run(discovery_gave_up() ? ExitFailure : ExitUserEnded);
        }
        abort_run();
      }
      if (LOWORD(wparam) == IDOK) {
        EndDialog(dialog, 1);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

namespace {

const char kPasswordHelp[] =
    "This ORVA requires a password in order to be\r\n"
    "upgraded. If you do not have administrator's\r\n"
    "privileges for this unit, please contact your\r\n"
    "Service Provider or network administrator,\r\n"
    "before proceeding.\r\n"
    "\r\n"
    "You must provide the ORVA administrator's\r\n"
    "password to upgrade. If you are the administrator\r\n"
    "and forgot the password, you may perform a\r\n"
    "factory reset by entering # # # #, option 52914#,\r\n"
    "and value 1 from a telephone connected to the\r\n"
    "unit to be upgraded.\r\n"
    "\r\n"
    "* * * * * * * * * * *  Warning  * * * * * * * * * * *\r\n"
    "All settings will revert to default values\r\n"
    "after factory reset!  You may not be able to\r\n"
    "reestablish service after completing this upgrade\r\n"
    "without first reentering service configuration\r\n"
    "information.";

}  // namespace

// Registers dialog 104 as the open password dialog of read `generation`;
// false when a later read has already taken over.
static bool register_password_dialog(HWND dialog, LONG generation) {
  PageReads& reads = page_reads();
  EnterCriticalSection(&reads.lock);
  bool current = reads.generation == generation;
  if (current) reads.password_dialog = dialog;
  LeaveCriticalSection(&reads.lock);
  return current;
}

static void unregister_password_dialog(HWND dialog) {
  PageReads& reads = page_reads();
  EnterCriticalSection(&reads.lock);
  if (reads.password_dialog == dialog) reads.password_dialog = nullptr;
  LeaveCriticalSection(&reads.lock);
}

INT_PTR CALLBACK password_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                      LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      SetDlgItemTextA(dialog, IDC_PASSWORD_HELP, kPasswordHelp);
      SetDlgItemTextA(dialog, IDC_USER_NAME, "admin");
      SetFocus(GetDlgItem(dialog, IDC_PASSWORD));
      centre_on_screen(dialog);
      if (!register_password_dialog(dialog, (LONG)lparam)) {
        trace("Password dialog of a superseded read closed\n");
        EndDialog(dialog, kPasswordSuperseded);
      }
      return FALSE;  // keep the focus on the password field
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        unregister_password_dialog(dialog);
        GetDlgItemTextA(dialog, IDC_USER_NAME, digest_state.user_name, 127);
        GetDlgItemTextA(dialog, IDC_PASSWORD, digest_state.password, 127);
        EndDialog(dialog, 1);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        unregister_password_dialog(dialog);
        EndDialog(dialog, 0);
        return TRUE;
      }
      return FALSE;
    case kSupersededMessage:
      // The later read has unregistered the dialog already.
      trace("Password dialog of a superseded read closed\n");
      EndDialog(dialog, kPasswordSuperseded);
      return TRUE;
  }
  return FALSE;
}
