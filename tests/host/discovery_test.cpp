// Tests of the discovery run behind the connecting dialog, against a
// stand-in device inside a private network namespace of the test's own:
// the reply and the download command, the user's Cancel, and no reply.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/session.h"
#include "recovery/recovery.h"
#include "resources/resource.h"
#include "tests/host/support/recovery_peer.h"
#include "tests/host/support/test_support.h"
#include "web/runner.h"
#include "tests/host/support/recovery_test_support.h"

namespace {

// ---- the discovery run behind the connecting dialog ------------------------------

RecoveryPeer* child_peer = nullptr;

void fill_settings(void) {
  settings.mode = Recover;
  memset(settings.local_addresses, 0, sizeof settings.local_addresses);
  settings.local_addresses[0] = kPc;
  settings.local_address = kPc;
  memset(settings.serial_number, 0, sizeof settings.serial_number);
  memcpy(settings.serial_number, "TYPED123", 8);
  snprintf(settings.device_label, sizeof settings.device_label, "TYPED123");
  snprintf(settings.tftp_file_name, sizeof settings.tftp_file_name,
           "/orva1f2e.bin");
  settings.device_address = 0;
}

// Watches the connecting dialog's bar from another thread while it is up.
struct BarWatch {
  std::atomic<bool> stop{false};
  std::atomic<int> highest{-1};
  std::atomic<bool> wrapped{false};
  std::atomic<bool> out_of_range{false};
};

void watch_bar(BarWatch* watch) {
  HWND dialog = nullptr;
  int previous = -1;
  for (int i = 0; i < 2000 && !watch->stop; i++) {  // at most 40 s
    if (!dialog) dialog = host_find_dialog(IDD_CONNECTING);
    if (dialog) {
      int low, high, pos;
      host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
      if (pos < 0 || pos > 100 || low != 0 || high != 100) watch->out_of_range = true;
      if (pos > watch->highest) watch->highest = pos;
      if (previous >= 90 && pos < previous) watch->wrapped = true;
      previous = pos;
    }
    Sleep(20);
  }
}

BarWatch* child_watch = nullptr;

// The exit hook of the children whose run ends the process.
void report_and_exit(UINT code) {
  if (child_peer) report_peer(child_peer);
  if (child_watch) {
    child_watch->stop = true;
    namespace_report("bar_highest", number(child_watch->highest));
    namespace_report("bar_wrapped", child_watch->wrapped ? "yes" : "no");
    namespace_report("bar_out_of_range", child_watch->out_of_range ? "yes" : "no");
  }
  namespace_report("messages", message_lines());
  namespace_exit((int)code);
}

// The start every discovery child shares: the settings as the recovery
// dialog leaves them, the stand-in device on its plan, and the exit hook
// that reports what a run that ends the process left.
bool start_discovery_child(const PeerDatagram* plan, int count) {
  child_start();
  fill_settings();
  child_peer = recovery_peer_start(plan, count);
  if (!child_peer) return false;
  host_set_exit_hook(report_and_exit);
  return true;
}

// The connecting dialog as the flow opens it for the discovery.
INT_PTR show_discovery_dialog(void) {
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_CONNECTING), nullptr,
                         discovery_dialog_proc, 0);
}

unsigned char device_reply[100];

int discovery_found_body(void*) {
  memset(device_reply, 0, sizeof device_reply);
  put(device_reply + 8, "DEV-SERIAL-0001", 15);
  put(device_reply + 28, "ORVA-2102", 9);
  const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0xFF, 0x80, 0x09};
  memcpy(device_reply + 48, mac, 6);
  put(device_reply + 54, "3.1.7", 5);
  put(device_reply + 74, "HW-4", 4);
  const unsigned char address[4] = {127, 0, 0, 20};
  memcpy(device_reply + 94, address, 4);
  // The discovery is answered on its second attempt, the command at once.
  PeerDatagram plan[] = {{2, 0, 100, 0, device_reply, false},
                         {3, 0, 100, 0x99, nullptr, false}};
  if (!start_discovery_child(plan, 2)) return 3;

  BarWatch watch;
  std::thread watcher(watch_bar, &watch);
  INT_PTR result = show_discovery_dialog();
  watch.stop = true;
  watcher.join();
  namespace_report("dialog", number(result));
  namespace_report("bar_moved", watch.highest > 0 ? "yes" : "no");
  namespace_report("gave_up", discovery_gave_up() ? "yes" : "no");
  if (result) apply_recovery_reply();
  namespace_report("product", device_info.product_name);
  namespace_report("mac", device_info.mac_address);
  namespace_report("software", device_info.software_version);
  namespace_report("hardware", device_info.hardware_version);
  namespace_report("serial", device_info.serial_number);
  namespace_report("device", number(settings.device_address));

  send_download_command(1105);
  recovery_peer_wait_requests(child_peer, 3, 2000);
  report_peer(child_peer);
  namespace_report("messages", message_lines());
  recovery_peer_stop(child_peer);
  child_peer = nullptr;
  return 0;
}

TEST(Discovery, ReplyEndsTheDialogAndTheCommandCarriesTheTypedSerial) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(discovery_found_body, nullptr, true, run);
  ASSERT_EQ(0, run.exit_code) << run.report;
  expect_report(run, {
      {"dialog", "1"},
      {"bar_moved", "yes"},
      {"gave_up", "no"},
      {"product", "ORVA-2102"},
      {"mac", "001A2BFF8009"},
      {"software", "3.1.7"},
      {"hardware", "HW-4"},
      {"serial", "DEV-SERIAL-0001"},
      {"device", number(0x7F000014)},
  });
  ASSERT_EQ("3", report_value(run.report, "requests"));
  std::string discovery =
      patched_hex(160, {{4, text_bytes("RECM")}, {8, text_bytes("TYPED123")}});
  EXPECT_EQ(discovery, report_value(run.report, "request1"));
  EXPECT_EQ(discovery, report_value(run.report, "request2"));
  EXPECT_EQ(patched_hex(160, {{0, {2}},
                              {4, text_bytes("RECM")},
                              {8, text_bytes("TYPED123")},
                              {28, {0x04, 0x51}},
                              {32, text_bytes("/orva1f2e.bin")}}),
            report_value(run.report, "request3"));
  EXPECT_EQ("", report_value(run.report, "messages"));
}

const uint32_t kCard = 0x0A010005;  // 10.1.0.5, on a card of the namespace

int discovery_on_another_card_body(void*) {
  if (system("ip link add card1 type veth peer name far1 && "
             "ip addr add 10.1.0.5/24 dev card1 && "
             "ip link set far1 up && ip link set card1 up") != 0)
    return 4;
  memset(device_reply, 0, sizeof device_reply);
  put(device_reply + 8, "DEV-SERIAL-0002", 15);
  const unsigned char address[4] = {10, 1, 0, 20};
  memcpy(device_reply + 94, address, 4);
  // No reply to the five requests from the chosen address; the sixth, the
  // first from the next address asked, is answered, and so is the command.
  PeerDatagram plan[] = {{6, 0, 100, 0, device_reply, false},
                         {7, 0, 100, 0x99, nullptr, false}};
  if (!start_discovery_child(plan, 2)) return 3;
  // After the chosen address: another loopback address and the chosen one
  // again (neither asked on), an address that is no longer the PC's (its
  // socket cannot be bound: passed over without a box), then the card.
  const uint32_t listed[] = {kPc, 0x7F000014, kPc, kElsewhere, kCard};
  memcpy(settings.local_addresses, listed, sizeof listed);

  INT_PTR result = show_discovery_dialog();
  namespace_report("dialog", number(result));
  namespace_report("gave_up", discovery_gave_up() ? "yes" : "no");
  namespace_report("local_address", number(settings.local_address));
  if (result) apply_recovery_reply();
  namespace_report("device", number(settings.device_address));
  send_download_command(1105);
  recovery_peer_wait_requests(child_peer, 7, 2000);
  report_peer(child_peer);
  namespace_report("messages", message_lines());
  std::string t = transcript_text();
  auto traced = [&t](const char* text) {
    return t.find(text) != std::string::npos ? "yes" : "no";
  };
  namespace_report("asked_elsewhere", traced("the loader on 10.9.9.9"));
  namespace_report("answered_on_card", traced("answered on 10.1.0.5"));
  recovery_peer_stop(child_peer);
  child_peer = nullptr;
  return 0;
}

// Slow: the chosen address's whole unanswered exchange (12.5 s) first.
TEST(Discovery, NoReplyOnTheChosenAddressAsksOnTheOtherCards) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(discovery_on_another_card_body, nullptr, true, run);
  ASSERT_EQ(0, run.exit_code) << run.report;
  expect_report(run, {
      {"dialog", "1"},
      {"gave_up", "no"},
      {"local_address", number(kCard)},
      {"device", number(0x0A010014)},
      {"messages", ""},
      {"asked_elsewhere", "yes"},
      {"answered_on_card", "yes"},
      {"requests", "7"},
  });
  for (int i = 1; i <= 5; i++)
    EXPECT_EQ(number(kPc) + ":4811",
              report_value(run.report, ("sender" + number(i)).c_str()));
  // The discovery that found the loader, and the command after it, leave
  // from the address that got the reply.
  EXPECT_EQ(number(kCard) + ":4811", report_value(run.report, "sender6"));
  EXPECT_EQ(number(kCard) + ":4811", report_value(run.report, "sender7"));
  EXPECT_EQ(patched_hex(160, {{4, text_bytes("RECM")}, {8, text_bytes("TYPED123")}}),
            report_value(run.report, "request6"));
}

int discovery_cancelled_body(void*) {
  if (!start_discovery_child(nullptr, 0)) return 3;
  // The user presses Cancel once the discovery is under way.
  std::thread user([] {
    if (!recovery_peer_wait_requests(child_peer, 1, 5000)) return;
    HWND dialog = nullptr;
    for (int i = 0; i < 500 && !dialog; i++) {
      dialog = host_find_dialog(IDD_CONNECTING);
      if (!dialog) Sleep(10);
    }
    if (dialog) host_user_click(dialog, IDCANCEL);
  });
  user.detach();
  show_discovery_dialog();
  namespace_report("dialog", "returned");
  return 0;
}

TEST(Discovery, UsersCancelEndsTheRunAsTheUsersChoice) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(discovery_cancelled_body, nullptr, true, run);
  EXPECT_EQ("", report_value(run.report, "dialog"));
  EXPECT_EQ(2, run.exit_code) << run.report;
  EXPECT_EQ(kGaveUpBox, report_value(run.report, "messages"));
}

int discovery_unanswered_body(void*) {
  if (!start_discovery_child(nullptr, 0)) return 3;
  memset(settings.serial_number, 0, sizeof settings.serial_number);  // empty
  static BarWatch watch;
  child_watch = &watch;
  std::thread watcher(watch_bar, &watch);
  watcher.detach();  // the exit ends it
  show_discovery_dialog();
  namespace_report("dialog", "returned");
  return 0;
}

// Slow: the whole unanswered exchange (12.5 s).
TEST(Discovery, NoReplyEndsTheRunAsAFailureAfterFiveRequests) {
  NamespaceRun run;
  RUN_IN_NAMESPACE(discovery_unanswered_body, nullptr, true, run);
  EXPECT_EQ("", report_value(run.report, "dialog"));
  EXPECT_EQ(1, run.exit_code) << run.report;
  EXPECT_EQ(kGaveUpBox, report_value(run.report, "messages"));
  ASSERT_EQ("5", report_value(run.report, "requests"));
  // An empty serial number goes out as twenty zero bytes.
  std::string discovery = patched_hex(160, {{4, text_bytes("RECM")}});
  for (int i = 1; i <= 5; i++) {
    EXPECT_EQ(discovery, report_value(run.report, ("request" + number(i)).c_str()));
  }
  // The bar ran up to 100 and back to the start (it wraps after 10.1 s),
  // never leaving its range.
  expect_report(run, {
      {"bar_highest", "100"},
      {"bar_wrapped", "yes"},
      {"bar_out_of_range", "no"},
  });
}

}  // namespace
