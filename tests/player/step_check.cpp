// The checking half of a scenario step, shared by the two players (see
// step_check.h).
#include "tests/player/step_check.h"

// Message stays out although its control field can hold a button, because that button belongs to a
// message box and not to a dialog. The robot looks up the control of each verb listed here before
// playing the step, so a new verb that reads s.control belongs in this list.
bool step_names_control(const Step& step) {
  switch (step.verb) {
    case Click:
    case Press:
    case Type:
    case Select:
    case See:
    case SeeFocus:
    case SeeItems:
    case SeeSelected:
    case SeeRange:
    case WaitText:
      return true;
    default:
      return false;
  }
}

// Writes *why only together with StepFailed; the other results leave it untouched.
StepCheck check_step(const Step& s, const DialogView& view, std::string* why) {
  void* v = view.context;
  switch (s.verb) {
    case See: {
      std::string got = view.control_text(v, s.control);
      if (got == s.texts[0]) return StepPassed;
      *why = "shows " + quote_text(got);
      return StepFailed;
    }
    case SeeCaption: {
      std::string got = view.caption(v);
      if (got == s.texts[0]) return StepPassed;
      *why = "caption is " + quote_text(got);
      return StepFailed;
    }
    case SeeFocus: {
      int got = view.focus_id(v);
      if (got == s.control) return StepPassed;
      *why = "focus is on " + std::to_string(got);
      return StepFailed;
    }
    case SeeItems: {
      std::vector<std::string> got;
      if (!view.combo_items(v, s.control, &got)) {
        *why = "the items cannot be read";
        return StepFailed;
      }
      // Count and order both matter: "a" "b" does not match "b" "a", nor "a" alone.
      if (got == s.texts) return StepPassed;
      *why = "items are";
      for (const std::string& item : got) *why += " " + quote_text(item);
      return StepFailed;
    }
    case SeeSelected: {
      int got = view.combo_selection(v, s.control);
      if (got == s.numbers[0]) return StepPassed;
      *why = "selected item is " + std::to_string(got);
      return StepFailed;
    }
    case SeeRange: {
      int low = 0, high = 0;
      view.progress_range(v, s.control, &low, &high);
      if (low == s.numbers[0] && high == s.numbers[1]) return StepPassed;
      *why = "range is " + std::to_string(low) + " " + std::to_string(high);
      return StepFailed;
    }
    // A mismatch is no failure here, since the text may still come. The robot asks again on each
    // round until its own time-out.
    case WaitText:
      return view.control_text(v, s.control) == s.texts[0] ? StepPassed
                                                            : StepWaits;
    case WaitCaption:
      return view.caption(v) == s.texts[0] ? StepPassed : StepWaits;
    default:
      return StepNotACheck;
  }
}

CheckPlay play_check(const Step& step, const DialogView& view,
                     void (*record)(const Step& step, const std::string& why)) {
  std::string why;
  switch (check_step(step, view, &why)) {
    case StepPassed:
      return CheckDone;
    case StepFailed:
      // The failure is recorded, yet the step counts as done, so the journey goes on to its next
      // step.
      record(step, why);
      return CheckDone;
    case StepWaits:
      return CheckWaiting;
    case StepNotACheck:
      break;
  }
  return CheckNotPlayed;
}

// Escaping the backslash keeps texts distinct: a line break becomes \n, a backslash followed by n
// becomes \\n. The robot's as_wine_writes cuts one character off each end, so it relies on the
// single outer quotes.
std::string quote_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}
