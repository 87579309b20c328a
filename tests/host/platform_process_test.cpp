// Tests of the host platform's process services: threads, the clock, the
// firmware resource and the transcript.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/random.h"
#include "tests/host/support/network_namespace.h"
#include "tests/host/support/test_support.h"

namespace {

// Keeps fractions of a millisecond, which the clock tests need because they multiply the result by
// up to 100. The result is negative if b is earlier than a.
double milliseconds_between(std::chrono::steady_clock::time_point a,
                            std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Returns an empty vector both for a file that cannot be opened and for an empty one, so a caller
// that needs the contents has to check for that.
std::vector<unsigned char> file_bytes(const char* path) {
  std::vector<unsigned char> bytes;
  FILE* file = fopen(path, "rb");
  if (!file) return bytes;
  unsigned char block[4096];
  size_t got;
  while ((got = fread(block, 1, sizeof block, file)) > 0) {
    bytes.insert(bytes.end(), block, block + got);
  }
  fclose(file);
  return bytes;
}

// ---- threads ---------------------------------------------------------------

DWORD WINAPI wait_for_release(LPVOID argument) {
  std::atomic<bool>* released = (std::atomic<bool>*)argument;
  // Gives up after 10000 sleeps of 1 ms, roughly ten seconds, so a test that fails before
  // releasing the thread does not leave it running for good. The exit code is 42 either way.
  for (int i = 0; i < 10000 && !released->load(); i++) Sleep(1);
  return 42;
}

TEST(Threads, ExitCodeIsStillActiveUntilTheFunctionReturns) {
  std::atomic<bool> released{false};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, wait_for_release, &released, 0, &id);
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(0u, id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  // The call succeeds for a running thread and reports STILL_ACTIVE as the code. The worker's 42
  // is a different value, so the two states cannot be confused.
  EXPECT_EQ((DWORD)STILL_ACTIVE, code);
  EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(thread, 10));
  // Has to come before the infinite wait, which would otherwise last until the worker's own loop
  // gives up.
  released = true;
  EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(42u, code);
  EXPECT_TRUE(CloseHandle(thread));
}

// Windows lets a handle be closed while its thread runs, or never; neither
// may touch freed memory or count as a leak (checked under the sanitizers).
TEST(Threads, HandlesMayBeClosedEarlyOrNever) {
  // Static: the early thread may still look at it after the test ends.
  static std::atomic<bool> released{false};
  // The static keeps its value when the test is repeated in one process; left true, it would let
  // the new threads finish before the early handle is closed.
  released = false;
  HANDLE early = CreateThread(nullptr, 0, wait_for_release, &released, 0,
                              nullptr);
  HANDLE never = CreateThread(nullptr, 0, wait_for_release, &released, 0,
                              nullptr);
  ASSERT_NE(nullptr, early);
  ASSERT_NE(nullptr, never);
  // Closed before the release, while the thread is still in its waiting loop.
  EXPECT_TRUE(CloseHandle(early));
  released = true;
  // Only this thread can be waited for; the early one has no handle left, so it may finish after
  // the test returns.
  EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(never, INFINITE));
  never = nullptr;
}

// Shared by both workers and entered without any check, so it must be initialised before the first
// of them is created.
CRITICAL_SECTION counter_section;
int shared_counter = 0;

DWORD WINAPI count_under_section(LPVOID) {
  for (int i = 0; i < 20000; i++) {
    EnterCriticalSection(&counter_section);
    EnterCriticalSection(&counter_section);  // again, as Windows allows
    // A plain int: two unguarded increments could read the same old value and lose one. The first
    // leave below undoes only the inner entry, so the section stays held until the second.
    shared_counter++;
    LeaveCriticalSection(&counter_section);
    LeaveCriticalSection(&counter_section);
  }
  return 0;
}

// A critical section may not be copied or moved (on Windows a copy breaks
// it silently); the host's refuses to compile such code.
static_assert(!std::is_copy_constructible<CRITICAL_SECTION>::value &&
                  !std::is_copy_assignable<CRITICAL_SECTION>::value,
              "a critical section may not be copied");

TEST(Threads, CriticalSectionExcludesOthersAndNests) {
  static bool section_ready = false;  // once per process, even on repeats
  // The section is never deleted here, so a repeated run must reuse it and not initialise a live
  // section again.
  if (!section_ready) InitializeCriticalSection(&counter_section);
  section_ready = true;
  shared_counter = 0;
  HANDLE a = CreateThread(nullptr, 0, count_under_section, nullptr, 0, nullptr);
  HANDLE b = CreateThread(nullptr, 0, count_under_section, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(a, INFINITE));
  EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(b, INFINITE));
  // Two workers add 20000 each, and a lost update would give less. The counter is read only after
  // both waits, when neither worker can still change it.
  EXPECT_EQ(40000, shared_counter);
  CloseHandle(a);
  CloseHandle(b);
}

// ---- the clock ------------------------------------------------------------

TEST(Clock, RunsSpeedTimesFaster) {
  const double speed = 50;
  // Real time is sampled on both sides of the set and of the read. The true interval is at least
  // after_set to before_read and at most before_set to after_read, so a slow machine widens the
  // bounds and does not fail the test.
  auto before_set = std::chrono::steady_clock::now();
  host_clock_set(1000, speed);
  auto after_set = std::chrono::steady_clock::now();
  Sleep(30);
  auto before_read = std::chrono::steady_clock::now();
  DWORD now = timeGetTime();
  auto after_read = std::chrono::steady_clock::now();
  double advanced = (double)(now - 1000);
  // The margin of 1 allows for readings in whole milliseconds. A real pause of 30 ms at speed 50
  // must show at least 1499.
  EXPECT_GE(advanced, speed * milliseconds_between(after_set, before_read) - 1);
  EXPECT_LE(advanced, speed * milliseconds_between(before_set, after_read) + 1);
  // The clock is shared by the whole process, so it goes back to normal speed, continuing from the
  // value just read.
  host_clock_set(now, 1);
}

TEST(Clock, WrapsAtTwoToTheThirtyTwo) {
  const uint32_t start = 0xFFFFFFFFu - 49;  // 2^32 - 50
  const double speed = 100;
  auto before_set = std::chrono::steady_clock::now();
  host_clock_set(start, speed);
  auto after_set = std::chrono::steady_clock::now();
  DWORD now = start;
  auto before_read = after_set;
  auto after_read = after_set;
  // A reading below the start means the counter has wrapped. At speed 100 the 50 ms to the wrap
  // pass in half a real millisecond, so few rounds are needed. Both samples are renewed each round
  // so that they enclose the reading that ends the loop.
  for (int i = 0; i < 1000 && now >= start; i++) {
    Sleep(1);
    before_read = std::chrono::steady_clock::now();
    now = timeGetTime();
    after_read = std::chrono::steady_clock::now();
  }
  ASSERT_LT(now, start) << "the clock never wrapped";
  // Counted on from the start without the wrap, the value still matches.
  double advanced = (double)((uint64_t)now + 0x100000000ull - start);
  // For example, a reading of 70 gives 70 + 2^32 - (2^32 - 50) = 120 ms advanced, or 1.2 ms of
  // real time. This holds for a single wrap only.
  EXPECT_GE(advanced, speed * milliseconds_between(after_set, before_read) - 1);
  EXPECT_LE(advanced, speed * milliseconds_between(before_set, after_read) + 1);
  host_clock_set(now, 1);
}

// In a process whose clock nobody set, the first reading is the real
// monotonic milliseconds, never a moment before the base it takes.
TEST(ClockDeathTest, FirstReadingOfAnUnsetClockIsNotBeforeItsBase) {
  // This style runs the test binary afresh for the child, with this test alone, so the clock there
  // is still unset. A plain fork would inherit the clock that earlier tests had set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code. A base of 0xFFFFFFFE and a first reading of 3 differ
  // by 5 and pass, while a reading one below the base differs by 0xFFFFFFFF and exits with 1.
  EXPECT_EXIT(
      {
        uint32_t before = (uint32_t)(uint64_t)
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
        DWORD first = timeGetTime();
        // Unsigned difference: right across the wrap at 2^32.
        ExitProcess(first - before < 1000u ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the firmware resource ------------------------------------------------

TEST(Firmware, EmbeddedImageThenReplacedThenAbsent) {
  std::vector<unsigned char> expected = file_bytes(ORVA_IMAGE_FILE);
  ASSERT_FALSE(expected.empty());
  HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_NE(nullptr, self);
  HRSRC resource = FindResourceA(self, MAKEINTRESOURCEA(112), "ORVA_FIRMWARE");
  ASSERT_NE(nullptr, resource);
  // The size is settled before the contents, because memcmp below reads expected.size() bytes from
  // the resource.
  ASSERT_EQ(expected.size(), (size_t)SizeofResource(self, resource));
  const unsigned char* bytes =
      (const unsigned char*)LockResource(LoadResource(self, resource));
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ(0, memcmp(bytes, expected.data(), expected.size()));
  const size_t embedded_size = expected.size();

  struct Miss {
    LPCSTR name;
    LPCSTR type;
  };
  // Each entry departs from the valid pair in one respect: another number, a type name one letter
  // short, a numeric type, and the text "112", which is a string name and not the integer
  // identifier 112.
  const Miss misses[] = {
      {MAKEINTRESOURCEA(113), "ORVA_FIRMWARE"},
      {MAKEINTRESOURCEA(112), "ORVA_FIRMWAR"},
      {MAKEINTRESOURCEA(112), MAKEINTRESOURCEA(10)},
      {"112", "ORVA_FIRMWARE"},
  };
  for (const Miss& miss : misses) {
    EXPECT_EQ(nullptr, FindResourceA(self, miss.name, miss.type));
  }

  // Static because the host is expected to hand out this very array, as the pointer comparison
  // below checks, so it must outlive the calls that use it.
  static const unsigned char replacement[3] = {7, 8, 9};
  host_set_firmware(replacement, sizeof replacement);
  resource = FindResourceA(self, MAKEINTRESOURCEA(112), "ORVA_FIRMWARE");
  ASSERT_NE(nullptr, resource);
  EXPECT_EQ(3u, SizeofResource(self, resource));
  EXPECT_EQ(replacement, LockResource(LoadResource(self, resource)));

  host_set_firmware(nullptr, 0);
  EXPECT_EQ(nullptr,
            FindResourceA(self, MAKEINTRESOURCEA(112), "ORVA_FIRMWARE"));
  // bytes still points at the embedded image found at the start, and embedded_size kept its
  // length.
  host_set_firmware(bytes, embedded_size);  // as the other tests expect
}

// ---- the transcript ---------------------------------------------------------

TEST(Transcript, TracesAreEscapedAsCStrings) {
  struct Case {
    const char* text;
    const char* line;
  };
  // A line feed inside the text becomes the two characters \n, while the real one after the
  // closing quote ends the transcript line. A control character without a short form here, such as
  // the bell, is written as three octal digits.
  const Case cases[] = {
      {"recv done", "trace \"recv done\"\n"},
      {"Send block 1 (512)\n", "trace \"Send block 1 (512)\\n\"\n"},
      {"say \"hi\" \\ bye", "trace \"say \\\"hi\\\" \\\\ bye\"\n"},
      {"tab\tcr\r", "trace \"tab\\tcr\\r\"\n"},
      {"bell\a", "trace \"bell\\007\"\n"},
      {"", "trace \"\"\n"},
  };
  for (const Case& c : cases) {
    // Clearing for each case lets the whole transcript be compared with one line.
    host_transcript_clear();
    OutputDebugStringA(c.text);
    EXPECT_EQ(c.line, transcript_text());
  }
}

TEST(Transcript, LinesInOrderWrittenToTheFileAsTheyHappen) {
  host_transcript_clear();
  host_transcript_line("dialog %d", 141);
  host_transcript_line("caption \"x\"\n");  // already ended: not doubled
  std::string path = ::testing::TempDir() + "orva_transcript_test.txt";
  // Opened after two lines are already recorded. The file is expected to hold them too, so opening
  // has to write out what was gathered so far.
  host_transcript_open(path.c_str());
  // Long enough to show a line being cut off by a small fixed formatting buffer.
  std::string long_text(3000, 'a');
  host_transcript_line("%s", long_text.c_str());
  std::string expected = "dialog 141\ncaption \"x\"\n" + long_text + "\n";
  EXPECT_EQ(expected, transcript_text());
  // Read while the transcript is still open, so lines that were merely buffered would be missing.
  std::vector<unsigned char> written = file_bytes(path.c_str());
  EXPECT_EQ(expected, std::string(written.begin(), written.end()));
  host_transcript_open(nullptr);
  remove(path.c_str());
}

// Throwing leaves ExitProcess without ending the test process and carries the code out. The cast
// matters, since a handler for int does not catch an unsigned value.
void throwing_exit_hook(UINT code) { throw (int)code; }

TEST(Transcript, ExitProcessRecordsTheCodeBeforeTheHook) {
  host_transcript_clear();
  host_set_exit_hook(throwing_exit_hook);
  int caught = -1;
  try {
    ExitProcess(7);
  } catch (int code) {
    caught = code;
  }
  // Removed before the checks, so that a later ExitProcess in this process does not throw.
  host_set_exit_hook(nullptr);
  EXPECT_EQ(7, caught);
  // The line is there although the hook threw, so it must have been recorded before the hook was
  // called.
  EXPECT_EQ("exit 7\n", transcript_text());
}

TEST(TranscriptDeathTest, ExitProcessWritesTheTranscriptToStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a pattern searched for within the child's stderr, so other output around
  // it is allowed, but the two lines must be adjacent and in this order.
  EXPECT_EXIT(
      {
        OutputDebugStringA("bye");
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "trace \"bye\"\nexit 3\n");
}

}  // namespace
