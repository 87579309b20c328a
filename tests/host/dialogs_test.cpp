// The headless dialog manager behaves as the wizard relies on: modal and
// modeless dialogs, cross-thread SendMessageA, filtered PeekMessageA,
// timers on the dialog's thread, bounded texts, and loud failures for a
// control id that the template lacks.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "resources/resource.h"
#include "tests/host/support/test_support.h"
#include "tests/player/scenario.h"

namespace {

class Dialogs : public ::testing::Test {
 protected:
  // The transcript outlives a single test, so it is emptied first. Otherwise a FAIL line or an
  // "open" line from an earlier dialog could decide this test's searches.
  void SetUp() override { host_transcript_clear(); }
  void TearDown() override { scenario_unload(); }
  // Returns void because ASSERT_TRUE can only be used in a void function. On a syntax mistake the
  // loader's own message, with its line number, is printed with the failure.
  void load(const char* text) {
    char error[200];
    ASSERT_TRUE(scenario_load_text(text, error, sizeof error)) << error;
  }
};

// Written by record_command and read by the tests, at times from another thread, hence atomic.
// Zero means that no command has arrived yet, so a test that waits on it or compares it sets it to
// 0 first.
std::atomic<int> g_command{0};
std::atomic<bool> g_on_owner{false};
// Not atomic: it has to be set before the dialog that will be compared with it is created, and not
// changed while that dialog lives.
std::thread::id g_owner;

// The dialog procedure shared by most tests. It notes the command and the thread it ran on, then
// ends the dialog with the id plus 100. A result such as 1128 for control 1028 therefore shows
// that the value came through EndDialog and is not just the id handed back.
INT_PTR CALLBACK record_command(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_COMMAND) {
    g_command = LOWORD(wparam);
    g_on_owner = std::this_thread::get_id() == g_owner;
    EndDialog(dialog, LOWORD(wparam) + 100);
    return TRUE;
  }
  // TRUE for WM_INITDIALOG leaves the initial focus to the dialog manager; for other messages
  // FALSE means not handled.
  return message == WM_INITDIALOG;
}

TEST_F(Dialogs, ScenarioDrivesAModalDialog) {
  // The caption step comes first, so the click is only made on a dialog that has the expected
  // title. Steps are numbered from 1, which makes the click step 2 in the transcript.
  load("141: see caption \"Halvern Firmware Upgrade Utility\"\n141: click 1028\n");
  g_owner = std::this_thread::get_id();
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_WELCOME), nullptr,
                                   record_command, 0);
  EXPECT_EQ(result, 1028 + 100);
  std::string t = transcript_text();
  EXPECT_NE(t.find("open 141 \"Halvern Firmware Upgrade Utility\""), std::string::npos);
  EXPECT_NE(t.find("step 2: 141: click 1028"), std::string::npos);
  EXPECT_EQ(t.find("FAIL"), std::string::npos) << t;
}

TEST_F(Dialogs, AMessageBoxIsAnsweredWithTheButtonItsStepNames) {
  // Each box uses up one step, in order, even when the step fails: the fourth box below meets step
  // 4 and the fifth box meets step 5.
  load("message \"q\" \"c\" IDNO\n"
       "message \"q\" \"c\" IDYES\n"
       "message \"ok\" \"c\"\n"
       "message \"q\" \"c\"\n"
       "message \"ok\" \"c\" IDNO\n");
  // The default button here is No, and IDYES is expected from the next box without that flag, so
  // the answers follow the steps and not one fixed button.
  EXPECT_EQ(IDNO, MessageBoxA(nullptr, "q", "c",
                              MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2));
  EXPECT_EQ(IDYES, MessageBoxA(nullptr, "q", "c", MB_YESNO));
  EXPECT_EQ(IDOK, MessageBoxA(nullptr, "ok", "c", MB_OK));
  std::string t = transcript_text();
  // This must be checked before the two boxes that are meant to fail, as their FAIL lines go into
  // the same transcript.
  EXPECT_EQ(t.find("FAIL"), std::string::npos) << t;
  // A box of several buttons and a step that names none, or a step naming
  // a button the box lacks: the step fails, and the box closes with its
  // first button.
  EXPECT_EQ(IDYES, MessageBoxA(nullptr, "q", "c", MB_YESNO));
  EXPECT_EQ(IDOK, MessageBoxA(nullptr, "ok", "c", MB_OK));
  t = transcript_text();
  EXPECT_NE(t.find("FAIL 4: message \"q\" \"c\": the box has 2 buttons"),
            std::string::npos)
      << t;
  // The 7 is the value of IDNO, which a box with MB_OK does not offer.
  EXPECT_NE(t.find("FAIL 5: message \"ok\" \"c\" IDNO: the box has no button 7"),
            std::string::npos)
      << t;
}

TEST_F(Dialogs, ModelessDialogOnAnotherThreadIsPumpedThere) {
  // The click waits for the caption that the owner thread sets after creating the dialog, so the
  // scenario cannot run ahead of the setup.
  load("105: wait caption \"ready\"\n105: click IDCANCEL\n");
  g_command = 0;
  std::thread owner([] {
    g_owner = std::this_thread::get_id();
    HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_CONNECTING), nullptr,
                                record_command, 0);
    ShowWindow(d, SW_SHOWNORMAL);
    SetWindowTextA(d, "ready");
    // The loop ends once record_command has seen the click. The bound of 5000 passes with a pause
    // of 1 ms each turns a lost click into a failed check after some seconds instead of a hang.
    for (int pass = 0; pass < 5000 && g_command == 0; ++pass) {
      MSG msg;
      // PeekMessageA does not wait: with nothing queued it returns FALSE and the loop goes on to
      // its pause.
      if (PeekMessageA(&msg, d, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      Sleep(1);
    }
    // A window has to be destroyed by the thread that created it, so this is done before the owner
    // thread ends.
    DestroyWindow(d);
  });
  owner.join();
  EXPECT_EQ(g_command, IDCANCEL);
  EXPECT_TRUE(g_on_owner);
}

TEST_F(Dialogs, SendMessageFromAWorkerReturnsAfterTheOwnerHandledIt) {
  g_owner = std::this_thread::get_id();
  g_command = 0;
  std::atomic<bool> handled_before_return{false};
  INT_PTR result = 0;
  std::thread worker;
  // The worker starts once the dialog exists: from its WM_INITDIALOG.
  static std::thread* worker_slot;
  // A lambda passed as a dialog procedure cannot capture, so it reaches the test's locals through
  // these static pointers. They are set before the dialog opens.
  static std::atomic<bool>* flag_slot;
  worker_slot = &worker;
  flag_slot = &handled_before_return;
  result = DialogBoxParamA(
      nullptr, MAKEINTRESOURCEA(IDD_CONNECTING), nullptr,
      [](HWND d, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
        if (m == WM_INITDIALOG) {
          *worker_slot = std::thread([d] {
            // The send has to block until record_command has run on the owner. If it returned
            // early, g_command could still be 0 and the flag would stay false.
            SendMessageA(d, WM_COMMAND, IDOK, 0);
            *flag_slot = g_command == IDOK;  // set by the owner before the return
          });
          return TRUE;
        }
        return record_command(d, m, w, l);
      },
      0);
  // The dialog can close before the worker has stored its flag, so the join must come before the
  // flag is read.
  worker.join();
  EXPECT_EQ(result, IDOK + 100);
  EXPECT_TRUE(handled_before_return);
  EXPECT_TRUE(g_on_owner);
}

TEST_F(Dialogs, FilteredPeekTakesOnlyThatDialogsMessages) {
  HWND a = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_CONNECTING), nullptr,
                              record_command, 0);
  HWND b = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_WAITING), nullptr,
                              record_command, 0);
  // The message for b is queued first on purpose: a peek that ignored its window filter would
  // return 11 where 22 is expected.
  PostMessageA(b, WM_COMMAND, 11, 0);
  PostMessageA(a, WM_COMMAND, 22, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, a, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, a);
  EXPECT_EQ(msg.wParam, 22u);
  // The message for b is still waiting here, yet a peek for a must report nothing and must leave
  // that message for the next peek.
  EXPECT_FALSE(PeekMessageA(&msg, a, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PeekMessageA(&msg, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 11u);
  DestroyWindow(a);
  DestroyWindow(b);
}

std::atomic<int> g_ticks{0};

TEST_F(Dialogs, TimerCallbackRunsOnTheDialogsThread) {
  g_ticks = 0;
  g_owner = std::this_thread::get_id();
  // Static so that the timer callback can use it without a capture, and set again below because a
  // static keeps its value if the test is repeated.
  static std::atomic<bool> all_on_owner;
  all_on_owner = true;
  INT_PTR result = DialogBoxParamA(
      nullptr, MAKEINTRESOURCEA(IDD_CONNECTING), nullptr,
      [](HWND d, UINT m, WPARAM, LPARAM) -> INT_PTR {
        if (m == WM_INITDIALOG) {
          // Set from a worker, as the discovery thread does.
          std::thread([d] {
            SetTimer(d, 1000, 100, [](HWND w, UINT, UINT_PTR id, DWORD) {
              if (std::this_thread::get_id() != g_owner) all_on_owner = false;
              // The timer is stopped in the third tick, before the dialog ends, so that the count
              // stays at exactly 3.
              if (++g_ticks == 3) {
                KillTimer(w, id);
                EndDialog(w, 5);
              }
            });
          }).join();
          // The join above holds up the owner inside WM_INITDIALOG, so SetTimer must return
          // without needing the owner to handle messages; otherwise both threads would wait
          // forever.
          return TRUE;
        }
        return FALSE;
      },
      0);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(g_ticks, 3);
  EXPECT_TRUE(all_on_owner);
}

TEST_F(Dialogs, GetDlgItemTextKeepsCountMinusOneCharacters) {
  HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_PASSWORD), nullptr,
                              record_command, 0);
  SetDlgItemTextA(d, IDC_USER_NAME, "admin");
  struct {
    int count;
    const char* text;
    // The count includes the terminating NUL: a count of 5 keeps "admi" and returns 4, 6 is the
    // first that holds all of "admin", and 1 leaves room for the NUL alone.
    UINT length;
  } cases[] = {{1, "", 0}, {2, "a", 1}, {5, "admi", 4}, {6, "admin", 5}, {64, "admin", 5}};
  for (auto& c : cases) {
    char buffer[64];
    // The fill makes a missing NUL show up as extra x characters in the comparison.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetDlgItemTextA(d, IDC_USER_NAME, buffer, c.count), c.length);
    EXPECT_STREQ(buffer, c.text);
  }
  DestroyWindow(d);
}

TEST_F(Dialogs, ControlsBehaveAsTheRealOnesForTheUser) {
  HWND recovery = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_RECOVERY), nullptr,
                                     record_command, 0);
  host_user_type(recovery, IDC_SERIAL_NUMBER, "ab12");  // the template's ES_UPPERCASE
  EXPECT_EQ(host_control_text(recovery, IDC_SERIAL_NUMBER), "AB12");
  HWND address = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_ADDRESS_ADAPTER),
                                    nullptr, record_command, 0);
  const char* typed[][2] = {{"", "0.0.0.0"}, {"10.1.0.123", "10.1.0.123"},
                            {"300.1.2.3", "255.1.2.3"}, {"1.2.3", "1.2.3.0"}};
  for (auto& t : typed) {
    host_user_type(address, IDC_DEVICE_ADDRESS, t[0]);
    EXPECT_EQ(host_control_text(address, IDC_DEVICE_ADDRESS), t[1]) << t[0];
  }
  DestroyWindow(recovery);
  DestroyWindow(address);
}

TEST_F(Dialogs, MessageBoxIsCheckedAgainstTheScenario) {
  load("message \"Invalid IP Address\" \"Error\"\nmessage \"one\" \"two\"\n");
  EXPECT_EQ(MessageBoxA(nullptr, "Invalid IP Address", "Error", MB_OK), IDOK);
  // The caption matches and only the text differs, which shows that a matching caption is not
  // enough for the step to pass.
  MessageBoxA(nullptr, "other", "two", MB_OK);
  std::string t = transcript_text();
  EXPECT_NE(t.find("message \"Invalid IP Address\" \"Error\""), std::string::npos);
  EXPECT_NE(t.find("FAIL 2: message \"one\" \"two\": the box says \"other\" \"two\""),
            std::string::npos)
      << t;
}

TEST(DialogsDeathTest, ControlIdNotInTheTemplateFailsLoudly) {
  HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_WELCOME), nullptr,
                              record_command, 0);
  // The call runs in a child process, which must exit with code 97 and print the message to
  // stderr. The test process itself goes on.
  EXPECT_EXIT(SetDlgItemTextA(d, 1099, "x"), ::testing::ExitedWithCode(97),
              "dialog 141 has no control 1099");
}

TEST(ScenarioSyntax, MistakesAreReportedWithTheLine) {
  const char* bad[][2] = {{"141: tap 1028\n", "line 1"},
                          {"\n101: type 1000\n", "line 2"},
                          {"message \"only text\"\n", "line 1"},
                          {"141 click 1028\n", "line 1"}};
  for (auto& b : bad) {
    // Starts as an empty string so that the search below reads terminated text even if the loader
    // writes nothing.
    char error[200] = "";
    EXPECT_FALSE(scenario_load_text(b[0], error, sizeof error)) << b[0];
    EXPECT_NE(strstr(error, b[1]), nullptr) << error;
  }
}

}  // namespace
