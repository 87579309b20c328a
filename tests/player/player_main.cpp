// The wizard on the host: runs the real flow with the headless dialog
// manager, the user played from a scenario file, and writes the transcript.
//
//   orva_host --scenario FILE [--transcript FILE]
#include <stdio.h>
#include <string.h>

#include <vector>

#include "app/flow.h"
#include "app/platform/host/host_control.h"
#include "base/ending.h"
#include "tests/player/scenario.h"

static std::vector<unsigned char> g_image;  // a replacement image, if any

static bool read_file(const char* path, std::vector<unsigned char>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  unsigned char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    out->insert(out->end(), chunk, chunk + n);
  fclose(f);
  return true;
}

int main(int argc, char** argv) {
  const char* scenario_path = nullptr;
  const char* transcript_path = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--scenario") == 0) scenario_path = argv[i + 1];
    else if (strcmp(argv[i], "--transcript") == 0) transcript_path = argv[i + 1];
  }
  if (!scenario_path) {
    fprintf(stderr, "usage: %s --scenario FILE [--transcript FILE]\n", argv[0]);
    return 96;
  }
  char error[256];
  if (!scenario_load_file(scenario_path, error, sizeof error)) {
    fprintf(stderr, "%s: %s\n", scenario_path, error);
    return 96;
  }
  host_transcript_open(transcript_path);

  uint32_t addresses[16];
  int count = scenario_pc_addresses(addresses, 16);
  if (count >= 0) host_set_local_addresses(addresses, count);
  uint32_t start;
  double speed;
  if (scenario_clock(&start, &speed)) host_clock_set(start, speed);
  if (const char* image = scenario_image_path()) {
    if (!read_file(image, &g_image)) {
      fprintf(stderr, "cannot read image %s\n", image);
      return 96;
    }
    host_set_firmware(g_image.data(), g_image.size());
  }

  scenario_start_watchdog();
  // As the Windows entry point does: every run ends through end_run.
  end_run((ExitCode)run_wizard(GetModuleHandleA(nullptr)));
}
