// A stand-alone TFTP server built from the wizard's own serving stage
// (listener, transfer, flash wait, verification) on the host platform, for
// the real-client tests and the benchmark. The verification read is the
// wizard's own, against a small web server standing in for the device's on
// DEVICE:80 (so it needs a network namespace of its own, or root); a user
// thread presses OK in the success dialog.
//
//   tftp_serve --local ADDR --device ADDR --name /orvaNNNN.bin
//              [--group 234.4.8.10] [--speed N] [--page-result N]
//              [--transcript FILE] [--image FILE] [--run-limit SECONDS]
//
// The clock runs at real speed while the image is served, so that the
// transfer's timers keep their meaning against a real client, and N times
// faster (1000 unless told) from the flash wait on. --image serves that
// file instead of the embedded image. --run-limit bounds a run that does
// not end (300 s unless told: a transfer under heavy faults may take
// longer).
//
// --page-result 0 makes the stand-in close the connection without a word
// (the device silent after the flash); any other value serves the status
// page with version 2.0.0. Prints "port N" once the listener is up; the
// process then ends as the wizard's run does: 0 after the success dialog,
// 1 after a failure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/device.h"
#include "base/session.h"
#include "base/text.h"
#include "resources/resource.h"
#include "tests/host/support/tcp_test_server.h"
#include "app/flow.h"
#include "app/uploading_dialog.h"
#include "app/verification.h"
#include "tftp/listener.h"
#include "tftp/transfer.h"

// What a flashed device's web server answers to the status read.
static const char kFlashedStatusPage[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<table><tr><td>Software Version:</td><td>2.0.0</td></tr></table>\n";

static TcpTestServer* g_status_server;
static uint32_t g_device, g_page_result;

// The status read tries again after an empty answer, about every 2 s for
// 120 s of the clock: a device that answers nothing must do so to every
// one of those attempts (a connection left unanswered would hold the read).
enum { kEmptyAnswers = kStatusRetryLimitMs / kStatusRetrySpacingMs + 4 };

// Puts the stand-in for the device's web server on device:80: one
// connection answered with the status page, or (page_result 0) every
// connection closed at once. It lives for a limited time, so the one that
// answers is put there when the flash wait begins; a transfer under
// faults may take minutes.
static bool start_status_server(void) {
  static ScriptedReply replies[kEmptyAnswers];
  for (ScriptedReply& reply : replies) reply = {"", 0, false, 0};
  replies[0].reply = g_page_result ? kFlashedStatusPage : "";
  int count = g_page_result ? 1 : (int)kEmptyAnswers;
  g_status_server = tcp_server_start(g_device, kHttpDevicePort, replies, count);
  return g_status_server != nullptr;
}

// The first line of the request the stand-in received, for the transcript;
// then the stand-in is ended (its thread joined), as the run ends next.
static void note_status_request(void) {
  if (!g_status_server) return;
  char request[512];
  tcp_server_request(g_status_server, 0, request, sizeof request);
  request[strcspn(request, "\r\n")] = '\0';
  host_transcript_line("status request %s", request);
  tcp_server_stop(g_status_server);
  g_status_server = nullptr;
}

static uint32_t g_flash_speed = 1000;

static bool flash_wait_begun(void) {
  HWND uploading = host_find_dialog(IDD_UPLOADING);
  return uploading && host_window_caption(uploading).rfind(
                          "Updating Firmware", 0) == 0;
}

// The user: OK in the success dialog as soon as it is shown. Also speeds
// the clock up once the flash wait has begun.
// Both the user and the main thread wake this often: rarely enough that
// the server's processor time is the transfer's own.
static const DWORD kPollMs = 100;
static uint32_t g_run_limit_s = 300;

static DWORD WINAPI press_ok_on_success(LPVOID) {
  bool sped_up = false;
  // Polled slowly so that it costs the transfer nothing; bounded as the
  // run is.
  for (uint32_t i = 0; i < g_run_limit_s * (1000 / kPollMs); ++i) {
    // The flash wait runs at real speed until this thread has put the
    // status server up, so that the status read always finds it.
    if (!sped_up && flash_wait_begun()) {
      if (!start_status_server())
        fprintf(stderr, "tftp_serve: cannot listen on the device's port\n");
      host_clock_set_speed((double)g_flash_speed);
      sped_up = true;
    }
    if (HWND dialog = host_find_dialog(IDD_SUCCESS)) {
      note_status_request();
      host_transcript_line(
          "success version %s",
          host_control_text(dialog, IDC_SUCCESS_VERSION).c_str());
      host_user_click(dialog, IDOK);
      return 0;
    }
    Sleep(kPollMs);
  }
  return 1;
}

static bool parse_number(const char* text, uint32_t* out) {
  uint32_t value = 0;
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9' || value > 429496728u) return false;
    value = value * 10 + (uint32_t)(*text - '0');
  }
  *out = value;
  return true;
}

static bool parse_address(const char* text, uint32_t* out) {
  unsigned long network = inet_addr(text);
  if (network == INADDR_NONE) return false;
  *out = ntohl((u_long)network);
  return true;
}

static int usage(void) {
  fprintf(
      stderr,
      "usage: tftp_serve --local ADDR --device ADDR --name NAME "
      "[--group GROUP] [--speed N] [--page-result N] [--transcript FILE] "
      "[--image FILE] [--run-limit SECONDS]\n");
  return 96;
}

// The whole file into memory that lives as long as the process.
static bool load_image_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  // The transfer serves at most 65,535 blocks (33,553,919 bytes).
  const size_t limit = 65535u * 512u;
  unsigned char* bytes = (unsigned char*)malloc(limit);
  size_t size = bytes ? fread(bytes, 1, limit, f) : 0;
  bool whole = bytes && feof(f) && !ferror(f);
  fclose(f);
  if (!whole) return false;
  firmware.bytes = bytes;
  firmware.size = (uint32_t)size;
  return true;
}

static bool load_embedded_image(void) {
  HMODULE module = GetModuleHandleA(nullptr);
  HRSRC resource =
      FindResourceA(module, MAKEINTRESOURCEA(IDR_FIRMWARE), RT_ORVA_FIRMWARE);
  if (!resource) return false;
  firmware.size = SizeofResource(module, resource);
  firmware.bytes =
      (const unsigned char*)LockResource(LoadResource(module, resource));
  return firmware.bytes != nullptr;
}

int main(int argc, char** argv) {
  const char* group = nullptr;
  const char* transcript = nullptr;
  const char* image = nullptr;
  uint32_t local = 0, device = 0, speed = 1000, page_result = 1;
  bool have_local = false, have_device = false, have_name = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* option = argv[i];
    const char* value = argv[i + 1];
    bool ok = true;
    if (strcmp(option, "--local") == 0) {
      ok = have_local = parse_address(value, &local);
    } else if (strcmp(option, "--device") == 0) {
      ok = have_device = parse_address(value, &device);
    } else if (strcmp(option, "--name") == 0) {
      ok = have_name = copy_text(settings.tftp_file_name,
                                 sizeof settings.tftp_file_name, value) > 0;
    } else if (strcmp(option, "--group") == 0) {
      group = value;
    } else if (strcmp(option, "--speed") == 0) {
      ok = parse_number(value, &speed) && speed > 0;
    } else if (strcmp(option, "--page-result") == 0) {
      ok = parse_number(value, &page_result);
    } else if (strcmp(option, "--image") == 0) {
      image = value;
    } else if (strcmp(option, "--run-limit") == 0) {
      ok = parse_number(value, &g_run_limit_s) && g_run_limit_s > 0 &&
           g_run_limit_s <= 86400;
    } else if (strcmp(option, "--transcript") == 0) {
      transcript = value;
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }
  if (!have_local || !have_device || !have_name || argc % 2 == 0)
    return usage();

  host_transcript_open(transcript);
  // Real time for the transfer; the flash wait of about fifty seconds is
  // sped up by `speed` once it begins.
  host_clock_set(0x10000, 1.0);
  g_flash_speed = speed;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 95;
  if (image ? !load_image_file(image) : !load_embedded_image()) {
    fprintf(stderr, "tftp_serve: no image %s\n", image ? image : "embedded");
    return 95;
  }
  // Checked now, so that a port already taken fails the start.
  g_device = device;
  g_page_result = page_result;
  if (!start_status_server()) {
    fprintf(stderr, "tftp_serve: cannot listen on the device's port %u\n",
            (unsigned)kHttpDevicePort);
    return 95;
  }
  tcp_server_stop(g_status_server);
  g_status_server = nullptr;
  settings.instance = GetModuleHandleA(nullptr);
  settings.local_address = local;
  settings.device_address = device;
  format_address(settings.device_label, sizeof settings.device_label, device);

  CreateThread(nullptr, 0, press_ok_on_success, nullptr, 0, nullptr);
  uint16_t port = start_tftp_listener(local, group, finish_run);
  printf("port %u\n", port);
  fflush(stdout);
  // The run ends from the listener thread; this only bounds a stuck one.
  for (uint32_t i = 0; i < g_run_limit_s * (1000 / kPollMs); ++i)
    Sleep(kPollMs);
  fprintf(stderr, "tftp_serve: the run did not end within %u s\n",
          (unsigned)g_run_limit_s);
  ExitProcess(98);
}
