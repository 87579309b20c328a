// The scenario language (tests/scenarios/README.md), read into steps and
// set-up values: the one reader of the language. Shared by the two players
// (the host player in this folder and the robot that plays the same files
// under Wine, tests/wine/robot/) and by the runner (tests/run_scenario.py),
// which takes the reading from describe_scenario, so it uses nothing but
// the C++ library.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

enum Verb {
  Click,
  Press,  // a mouse click as the window system delivers it: posted
  Type,
  Select,
  Close,
  KeyEnter,
  KeyEscape,
  See,          // see ID "text"
  SeeCaption,   // see caption "text"
  SeeFocus,     // see focus ID
  SeeItems,     // see items ID "a" "b" ...
  SeeSelected,  // see selected ID N
  SeeRange,     // see range ID LOW HIGH
  WaitText,     // wait ID "text"
  WaitCaption,  // wait caption "text"
  Shown,
  Message,    // message "text" "caption" [BUTTON]: control is the button
              // pressed (IDOK, IDCANCEL, IDYES, IDNO), 0 when not named
  WaitTrace,  // wait trace "text": a trace holding the text has passed
  ClockSpeed,  // clock speed N: from here on the host clock runs N times
               // faster (numbers[0] is N x 1000); the real clock cannot
};

// Steps that no dialog owns: message boxes, waits for a trace, the clock.
enum { kMessageBoxDialog = 0, kAnyDialog = -1 };

struct Step {
  int line;
  std::string source;  // the line as written, for the transcript
  int dialog;          // template id, kMessageBoxDialog or kAnyDialog
  Verb verb;
  int control;
  std::vector<std::string> texts;
  int numbers[2];
};

// A line only the runner acts on: the simulated device (`device`), an
// expectation (`expect`), a port held (`hold udp A:P`), an environment
// variable (`env NAME=VALUE`), `host only`. Its words after the keyword,
// texts unquoted.
struct RunnerLine {
  int line;
  std::string keyword;
  std::vector<std::string> words;
};

struct ScenarioFile {
  std::vector<Step> steps;
  std::vector<RunnerLine> runner_lines;
  bool pc_given = false;
  std::vector<uint32_t> pc_addresses;  // host order, the resolver's order
  // For each address of pc_addresses: 0 when it stands on lo, else the mask
  // length of the network card of its own that carries it (A.B.C.D/BITS).
  std::vector<int> pc_mask_bits;
  bool clock_given = false;
  uint32_t clock_start = 0;
  double clock_speed = 1;
  std::string image_path;
  int timeout_seconds = 20;
};

// False with "line N: why" in *error on the first line it cannot read.
bool parse_scenario_text(const std::string& text, ScenarioFile* out,
                         std::string* error);
bool read_scenario_file(const char* path, ScenarioFile* out, std::string* error);

// The whole reading as one JSON object for the runner: the steps' line
// numbers, the set-up values and the runner's lines.
std::string describe_scenario(const ScenarioFile& file);
