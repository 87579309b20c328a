// The millisecond clock of the host build (timeGetTime): a start value plus
// the monotonic time passed since it was set, times a speed, wrapping at
// 2^32 like the Windows clock. A test or the scenario player sets it with
// host_clock_set; until then it reads the real monotonic milliseconds at
// real speed.
#include <math.h>

#include <chrono>
#include <mutex>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"

namespace {

std::mutex clock_lock;
bool clock_ready = false;
uint32_t clock_start = 0;
double clock_speed = 1.0;
std::chrono::steady_clock::time_point clock_base;

uint32_t real_milliseconds(std::chrono::steady_clock::time_point now) {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      now.time_since_epoch());
  return (uint32_t)(uint64_t)since.count();
}

// Called with clock_lock held, once, unless host_clock_set came first.
// The base is the moment of the reading that asks for it, so that reading
// is never before its own base.
void set_to_real_time(std::chrono::steady_clock::time_point now) {
  clock_base = now;
  clock_start = real_milliseconds(clock_base);
  clock_speed = 1.0;
  clock_ready = true;
}

}  // namespace

void host_clock_set(uint32_t start_ms, double speed) {
  std::lock_guard<std::mutex> hold(clock_lock);
  clock_base = std::chrono::steady_clock::now();
  clock_start = start_ms;
  clock_speed = (isfinite(speed) && speed >= 0) ? speed : 1.0;
  clock_ready = true;
}

// Called with clock_lock held.
static DWORD clock_value(std::chrono::steady_clock::time_point now) {
  if (!clock_ready) set_to_real_time(now);
  auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - clock_base);
  double scaled = (double)elapsed.count() * clock_speed / 1e6;
  uint64_t milliseconds = (uint64_t)floor(scaled);
  return (DWORD)((uint64_t)clock_start + milliseconds);
}

void host_clock_set_speed(double speed) {
  std::lock_guard<std::mutex> hold(clock_lock);
  auto now = std::chrono::steady_clock::now();
  clock_start = clock_value(now);
  clock_base = now;
  clock_speed = (isfinite(speed) && speed >= 0) ? speed : 1.0;
}

DWORD timeGetTime(void) {
  std::lock_guard<std::mutex> hold(clock_lock);
  return clock_value(std::chrono::steady_clock::now());
}

uint64_t monotonic_microseconds(void) {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
