// The checking half of a scenario step, shared by the two players: what a
// step that looks (see ..., wait ...) expects of a dialog, judged against a
// small view of it that each player provides (the host player from the
// headless dialog manager, the robot from the real windows under Wine).
// The doing half (clicks, typing, keys) stays with each player.
#pragma once

#include <string>
#include <vector>

#include "tests/player/scenario_file.h"

// What a player can read of one dialog. Each reader takes the view's own
// context; a control named by a step is known to exist before it is read.
struct DialogView {
  void* context;
  std::string (*caption)(void* context);
  std::string (*control_text)(void* context, int id);
  int (*focus_id)(void* context);  // 0 when no control has the focus
  // False when the items cannot be read.
  bool (*combo_items)(void* context, int id, std::vector<std::string>* items);
  int (*combo_selection)(void* context, int id);
  void (*progress_range)(void* context, int id, int* low, int* high);
};

enum StepCheck {
  StepNotACheck,  // a step that acts (or a message or trace step)
  StepPassed,
  StepFailed,  // *why says what the dialog showed instead
  StepWaits,   // a wait whose text or caption has not come yet
};

// check_step as a player plays it: a failure is recorded through `record`
// and the step is done all the same.
enum CheckPlay { CheckNotPlayed, CheckDone, CheckWaiting };
CheckPlay play_check(const Step& step, const DialogView& view,
                     void (*record)(const Step& step, const std::string& why));

// True for the steps that name a control of their dialog.
bool step_names_control(const Step& step);

// Judges a see or wait step against the view.
StepCheck check_step(const Step& step, const DialogView& view, std::string* why);

// A text as the transcripts write it: in double quotes, with \r, \n, \t,
// \" and \\ escaped (the scenario language's escapes, the other way).
std::string quote_text(const std::string& text);
