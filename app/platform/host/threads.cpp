// Threads, pauses and critical sections for the host build, with the
// Windows behaviour callers rely on: a thread starts at once and runs
// detached, its exit code reads STILL_ACTIVE (259) until its function has
// returned, and its handle stays valid until CloseHandle.
#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/platform/host/host_control.h"
#include "app/platform/host/process_internal.h"
#include "app/platform/platform.h"

namespace {

const uint32_t kThreadMarker = 0x54485244;  // "THRD": a live thread record
const DWORD kWaitFailedResult = 0xFFFFFFFF;

// Shared by the thread and its handle; whichever lets go last frees it, so
// CloseHandle on a running thread is safe. Live records stay on one list so
// that a handle the program never closes (as Windows allows) is still
// reachable, not a leak to a leak checker.
struct ThreadRecord {
  uint32_t marker;
  ThreadRecord* previous;
  ThreadRecord* next;
  LPTHREAD_START_ROUTINE start;
  LPVOID argument;
  std::mutex lock;
  std::condition_variable ended_signal;
  bool ended;
  DWORD result;
  int references;
};

std::atomic<DWORD> next_thread_id{1000};
std::mutex records_lock;
ThreadRecord* records = nullptr;

void link_record(ThreadRecord* record) {
  std::lock_guard<std::mutex> hold(records_lock);
  record->previous = nullptr;
  record->next = records;
  if (records) records->previous = record;
  records = record;
}

void unlink_record(ThreadRecord* record) {
  std::lock_guard<std::mutex> hold(records_lock);
  if (record->previous) {
    record->previous->next = record->next;
  } else {
    records = record->next;
  }
  if (record->next) record->next->previous = record->previous;
}

void release(ThreadRecord* record) {
  bool last;
  {
    std::lock_guard<std::mutex> hold(record->lock);
    last = --record->references == 0;
  }
  if (last) {
    unlink_record(record);
    record->marker = 0;
    delete record;
  }
}

void* run_thread(void* argument) {
  ThreadRecord* record = (ThreadRecord*)argument;
  DWORD result = record->start(record->argument);
  {
    std::lock_guard<std::mutex> hold(record->lock);
    record->result = result;
    record->ended = true;
  }
  record->ended_signal.notify_all();
  release(record);
  return nullptr;
}

ThreadRecord* thread_record(HANDLE object) {
  ThreadRecord* record = (ThreadRecord*)object;
  if (record == nullptr || record->marker != kThreadMarker) return nullptr;
  return record;
}

}  // namespace

HANDLE CreateThread(LPVOID security, size_t stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags,
                    LPDWORD thread_id) {
  (void)security;
  (void)flags;  // every thread starts at once
  if (start == nullptr) return nullptr;
  ThreadRecord* record = new ThreadRecord();
  record->marker = kThreadMarker;
  record->start = start;
  record->argument = argument;
  record->ended = false;
  record->result = 0;
  record->references = 2;
  link_record(record);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    const size_t smallest = (size_t)PTHREAD_STACK_MIN;
    size_t size = stack_size < smallest ? smallest : stack_size;
    size = (size + 65535) & ~(size_t)65535;  // Windows' granularity
    pthread_attr_setstacksize(&attributes, size);
  }
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, run_thread, record);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    unlink_record(record);
    record->marker = 0;
    delete record;
    return nullptr;
  }
  if (thread_id) *thread_id = next_thread_id.fetch_add(4);
  return (HANDLE)record;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD code) {
  ThreadRecord* record = thread_record(thread);
  if (record == nullptr || code == nullptr) return FALSE;
  std::lock_guard<std::mutex> hold(record->lock);
  *code = record->ended ? record->result : (DWORD)STILL_ACTIVE;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  ThreadRecord* record = thread_record(object);
  if (record == nullptr) return kWaitFailedResult;
  std::unique_lock<std::mutex> hold(record->lock);
  if (milliseconds == INFINITE) {
    record->ended_signal.wait(hold, [record] { return record->ended; });
    return WAIT_OBJECT_0;
  }
  bool ended = record->ended_signal.wait_for(
      hold, std::chrono::milliseconds(milliseconds),
      [record] { return record->ended; });
  return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

bool host_thread_state(HANDLE object, bool* ended) {
  ThreadRecord* record = thread_record(object);
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> hold(record->lock);
  *ended = record->ended;
  return true;
}

BOOL CloseHandle(HANDLE object) {
  if (host_close_file(object)) return TRUE;
  ThreadRecord* record = thread_record(object);
  if (record == nullptr) return FALSE;
  release(record);
  return TRUE;
}

static std::atomic<HostWaitHook> sleep_hook{nullptr};

void host_set_sleep_hook(HostWaitHook hook) { sleep_hook.store(hook); }

void Sleep(DWORD milliseconds) {
  if (HostWaitHook hook = sleep_hook.load()) hook();
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Windows critical sections may be entered again by the thread that holds
// them, so the host's is a recursive mutex.
void InitializeCriticalSection(CRITICAL_SECTION* section) {
  section->lock = new std::recursive_mutex();
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  ((std::recursive_mutex*)section->lock)->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  ((std::recursive_mutex*)section->lock)->unlock();
}
