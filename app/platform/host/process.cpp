// Process exit of the host build: ExitProcess writes "exit <code>" to the
// transcript, makes sure the transcript is out, and ends the process at
// once with the code, whatever other threads are doing, as Windows does.
// In-process tests replace the ending with an exit hook. Also the
// system's description for the support log.
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/platform/host/host_control.h"
#include "app/platform/host/process_internal.h"
#include "app/platform/platform.h"

namespace {

std::atomic<HostExitHook> exit_hook{nullptr};
std::atomic<bool> exiting{false};

}  // namespace

void host_set_exit_hook(HostExitHook hook) { exit_hook.store(hook); }

void ExitProcess(UINT code) {
  HostExitHook hook = exit_hook.load();
  if (!hook && exiting.exchange(true)) {
    // Another thread is already ending the process: wait for it, as
    // Windows holds back a second caller, but never for ever.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    _exit((int)code);
  }
  host_transcript_line("exit %u", code);
  if (hook) hook(code);  // must not return; if it does, end after all
  transcript_finish_for_exit();
  fflush(stdout);
  _exit((int)code);
}

void describe_system(char* out, size_t size) {
  struct utsname system;
  if (uname(&system) == 0)
    snprintf(out, size, "host build on %s %s %s", system.sysname,
             system.release, system.machine);
  else
    snprintf(out, size, "host build");
}
