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
};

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

DWORD WINAPI page_request_worker(LPVOID argument) {
  const PageRequest* r = (const PageRequest*)argument;
  trace("HTTP %x:%u to %x:%u", (unsigned)r->local_address,
        (unsigned)r->local_port, (unsigned)r->device_address,
        (unsigned)r->device_port);
  return (DWORD)http_get(r->local_address, r->local_port, r->device_address,
                         r->device_port, r->path, r->page, r->capacity);
}

struct PollCounters {
  int polls;         // 0 to 9
  int bar_position;  // 0 to 100
};

// One attempt: dialog 105 up, the worker running, polled about once a
// millisecond. Returns the exchange's result, or 0 when a later read took
// over; then the dialog is closed at once and the worker, whose exchange
// the later read cancels, is only waited for.
int32_t run_attempt(HINSTANCE instance, PageRequest* request,
                    PollCounters* counters, PageReads& reads,
                    LONG my_generation, bool* taken_over) {
  HWND dialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_CONNECTING),
                                   nullptr, connecting_dialog_proc, 0);
  ShowWindow(dialog, SW_SHOWNORMAL);

  EnterCriticalSection(&reads.lock);
  HANDLE worker = nullptr;
  *taken_over = reads.generation != my_generation;
  if (!*taken_over)
    worker = CreateThread(nullptr, 0, page_request_worker, request, 0, nullptr);
  LeaveCriticalSection(&reads.lock);
  if (!worker) {
    DestroyWindow(dialog);
    return 0;
  }

  for (;;) {
    if (thread_has_ended(worker)) break;
    if (dialog && superseded(reads, my_generation)) {
      DestroyWindow(dialog);  // a stale Cancel must not end the run
      dialog = nullptr;
    }
    MSG msg;
    if (dialog && PeekMessageA(&msg, dialog, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    Sleep(1);
    if (dialog && ++counters->polls == 10) {
      SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS,
                          (WPARAM)counters->bar_position, 0);
      if (++counters->bar_position > 100) counters->bar_position = 0;
      counters->polls = 0;
    }
  }
  DWORD result = 0;
  GetExitCodeThread(worker, &result);
  // The handle is never closed: it is the worker's own to the end.
  if (dialog) DestroyWindow(dialog);
  *taken_over = superseded(reads, my_generation);
  return *taken_over ? 0 : (int32_t)result;
}

}  // namespace

int32_t fetch_device_page(HINSTANCE instance, uint32_t local_address,
                          uint16_t local_port, uint32_t device_address,
                          uint16_t device_port, const char* path, char* page,
                          int32_t capacity) {
  PageReads& reads = page_reads();
  LONG my_generation = take_over_page_reads(reads);

  PageRequest request = {local_address, local_port, device_address,
                         device_port,   path,       page,
                         capacity};
  PollCounters counters = {0, 0};
  int immediate_retries = 0;
  for (;;) {
    bool taken_over = false;
    int32_t result = run_attempt(instance, &request, &counters, reads,
                                 my_generation, &taken_over);
    if (taken_over) return end_page_read(reads, 0);
    if (result >= 0) return end_page_read(reads, result);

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
