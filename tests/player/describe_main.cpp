// Prints the reading of one scenario file as JSON for the runner
// (tests/run_scenario.py), so that the scenario language has one reader.
//
//   orva_scenario FILE
//
// Exits 0 after the JSON, or 2 with "FILE: line N: why" on standard error.
#include <stdio.h>

#include <string>

#include "tests/player/scenario_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  ScenarioFile file;
  std::string error;
  if (!read_scenario_file(argv[1], &file, &error)) {
    fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 2;
  }
  std::string json = describe_scenario(file);
  fwrite(json.data(), 1, json.size(), stdout);
  fputc('\n', stdout);
  return 0;
}
