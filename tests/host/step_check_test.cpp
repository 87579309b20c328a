// Tests of the step check both players share (tests/player/step_check.cpp)
// against a dialog view of the test's own: every see and wait step, passed,
// failed with what was shown, or waiting.
#include "tests/player/step_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the fake dialog shows.
struct FakeDialog {
  std::string caption = "Connecting to ORVA@127.0.0.30";
  std::string text = "1.0.0";  // of every control
  int focus = 1000;
  bool items_readable = true;
  std::vector<std::string> items = {"127.0.0.10", "127.0.0.20"};
  int selection = 1;
  int low = 0, high = 1562;
};

FakeDialog* of(void* context) { return (FakeDialog*)context; }
std::string caption(void* c) { return of(c)->caption; }
std::string text(void* c, int) { return of(c)->text; }
int focus(void* c) { return of(c)->focus; }
bool items(void* c, int, std::vector<std::string>* out) {
  *out = of(c)->items;
  return of(c)->items_readable;
}
int selection(void* c, int) { return of(c)->selection; }
void range(void* c, int, int* low, int* high) {
  *low = of(c)->low;
  *high = of(c)->high;
}

Step step_of(const char* line) {
  ScenarioFile file;
  std::string error;
  EXPECT_TRUE(parse_scenario_text(line, &file, &error)) << error;
  return file.steps.empty() ? Step() : file.steps[0];
}

TEST(StepCheck, EachLookingStepPassesFailsOrWaits) {
  const struct {
    const char* step;
    StepCheck result;
    const char* why;
  } cases[] = {
      {"104: see 1004 \"1.0.0\"", StepPassed, ""},
      {"104: see 1004 \"2.0.0\"", StepFailed, "shows \"1.0.0\""},
      {"105: see caption \"Connecting to ORVA@127.0.0.30\"", StepPassed, ""},
      {"105: see caption \"x\"", StepFailed,
       "caption is \"Connecting to ORVA@127.0.0.30\""},
      {"101: see focus 1000", StepPassed, ""},
      {"101: see focus 1001", StepFailed, "focus is on 1000"},
      {"101: see items 1001 \"127.0.0.10\" \"127.0.0.20\"", StepPassed, ""},
      {"101: see items 1001 \"127.0.0.10\"", StepFailed,
       "items are \"127.0.0.10\" \"127.0.0.20\""},
      {"101: see selected 1001 1", StepPassed, ""},
      {"101: see selected 1001 0", StepFailed, "selected item is 1"},
      {"110: see range 1007 0 1562", StepPassed, ""},
      {"110: see range 1007 0 100", StepFailed, "range is 0 1562"},
      {"104: wait 1004 \"1.0.0\"", StepPassed, ""},
      {"104: wait 1004 \"2.0.0\"", StepWaits, ""},
      {"105: wait caption \"Connecting to ORVA@127.0.0.30\"", StepPassed, ""},
      {"105: wait caption \"Updating\"", StepWaits, ""},
      {"141: click 1028", StepNotACheck, ""},
      {"101: type 1000 \"x\"", StepNotACheck, ""},
      {"141: close", StepNotACheck, ""},
      {"141: shown", StepNotACheck, ""},
  };
  FakeDialog dialog;
  DialogView view = {&dialog, caption, text, focus, items, selection, range};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::string why;
    EXPECT_EQ(c.result, check_step(step_of(c.step), view, &why));
    EXPECT_EQ(c.why, why);
  }
}

TEST(StepCheck, UnreadableItemsFailTheStep) {
  FakeDialog dialog;
  dialog.items_readable = false;
  DialogView view = {&dialog, caption, text, focus, items, selection, range};
  std::string why;
  EXPECT_EQ(StepFailed,
            check_step(step_of("101: see items 1001 \"127.0.0.10\" \"127.0.0.20\""),
                       view, &why));
  EXPECT_EQ("the items cannot be read", why);
}

std::vector<std::string> g_recorded;
void record(const Step& step, const std::string& why) {
  g_recorded.push_back(std::to_string(step.line) + " " + why);
}

TEST(StepCheck, PlayedAFailureIsRecordedAndTheStepIsDone) {
  FakeDialog dialog;
  DialogView view = {&dialog, caption, text, focus, items, selection, range};
  g_recorded.clear();
  EXPECT_EQ(CheckDone, play_check(step_of("104: see 1004 \"1.0.0\""), view, record));
  EXPECT_EQ(CheckDone, play_check(step_of("104: see 1004 \"9\""), view, record));
  EXPECT_EQ(CheckWaiting, play_check(step_of("104: wait 1004 \"9\""), view, record));
  EXPECT_EQ(CheckNotPlayed, play_check(step_of("141: click 1028"), view, record));
  EXPECT_EQ(std::vector<std::string>{"1 shows \"1.0.0\""}, g_recorded);
}

TEST(StepCheck, StepsThatNameAControl) {
  const struct {
    const char* step;
    bool names_control;
  } cases[] = {
      {"141: click 1028", true},       {"101: type 1000 \"x\"", true},
      {"101: select 1001 0", true},    {"104: see 1004 \"x\"", true},
      {"101: see focus 1000", true},   {"101: see items 1001", true},
      {"101: see selected 1001 0", true}, {"110: see range 1007 0 1", true},
      {"104: wait 1004 \"x\"", true},  {"141: close", false},
      {"141: key enter", false},       {"141: shown", false},
      {"105: see caption \"x\"", false}, {"105: wait caption \"x\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(c.names_control, step_names_control(step_of(c.step)));
  }
}

TEST(StepCheck, QuotingEscapesWhatTheScenarioLanguageUnescapes) {
  EXPECT_EQ("\"a\\r\\nb\\t\\\"c\\\" \\\\d\"", quote_text("a\r\nb\t\"c\" \\d"));
  EXPECT_EQ("\"\"", quote_text(""));
}

}  // namespace
