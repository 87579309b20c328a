// Tests of Recover mode's datagrams: the request layout, the reply's copy
// into what the confirmation dialog shows, and the discovery bar's tick.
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

// ---- request layout ---------------------------------------------------------------

TEST(RecoveryRequest, LaysOutEachKindOnZeroBytes) {
  char full_serial[20];
  memcpy(full_serial, "ABCDEFGHIJKLMNOPQRST", 20);  // no terminating zero
  std::string long_name(140, 'n');
  long_name[0] = '/';
  struct Case {
    const char* name;
    int kind;
    const char* serial;
    uint16_t port;
    const char* file_name;
    std::vector<Patch> expected;
  } cases[] = {
      {"discovery", kRecoveryDiscover, "SN-0042", 0, nullptr,
       {{8, text_bytes("SN-0042")}}},
      {"empty serial", kRecoveryDiscover, "", 0, nullptr, {}},
      {"download", kRecoveryDownload, "SN-0042", 1105, "/orva1f2e.bin",
       {{0, {2}},
        {8, text_bytes("SN-0042")},
        {28, {0x04, 0x51}},
        {32, text_bytes("/orva1f2e.bin")}}},
      {"fields full to their last byte", kRecoveryDownload, full_serial,
       0xABCD, long_name.c_str(),
       {{0, {2}},
        {8, text_bytes("ABCDEFGHIJKLMNOPQRST")},
        {28, {0xAB, 0xCD}},
        {32, std::vector<unsigned char>(long_name.begin(),
                                        long_name.begin() + 128)}}},
  };
  for (const Case& c : cases) {
    RecoveryRequest request;
    memset(&request, 0xEE, sizeof request);
    build_recovery_request(&request, c.kind, c.serial, c.port, c.file_name);
    EXPECT_EQ(patched_hex(160, c.expected), hex_of(request.bytes, 160)) << c.name;
  }
}

// ---- the reply's copy -----------------------------------------------------------

// The process-wide records these tests write, put back afterwards.
class RecoveryReplyCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    saved_info_ = device_info;
    saved_reply_ = recovery_reply;
  }
  void TearDown() override {
    settings = saved_settings_;
    device_info = saved_info_;
    recovery_reply = saved_reply_;
  }
  SessionSettings saved_settings_;
  DeviceInfo saved_info_;
  RecoveryReply saved_reply_;
};

TEST_F(RecoveryReplyCopy, FillsDeviceInfoAndTheDeviceAddress) {
  memset(&recovery_reply, 0, sizeof recovery_reply);
  memset(recovery_reply.bytes, 0x77, 8);         // not read
  recovery_reply.bytes[98] = 0x55;               // not read
  recovery_reply.bytes[99] = 0x66;
  put(recovery_reply.bytes + 8, "DEV-SERIAL-0001", 15);
  put(recovery_reply.bytes + 28, "ABCDEFGHIJKLMNOPQRST", 20);  // no zero byte
  const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0xFF, 0x80, 0x09};
  memcpy(recovery_reply.bytes + 48, mac, 6);
  put(recovery_reply.bytes + 54, "1.2\0garbage", 11);  // ends at its zero
  // hardware version left empty
  const unsigned char address[4] = {10, 1, 2, 3};
  memcpy(recovery_reply.bytes + 94, address, 4);

  // Earlier, longer values must not show through.
  memset(&device_info, 'x', sizeof device_info);
  for (char* field : {device_info.product_name, device_info.mac_address,
                      device_info.software_version, device_info.hardware_version,
                      device_info.serial_number}) {
    field[127] = '\0';
  }
  memset(settings.serial_number, 0, sizeof settings.serial_number);
  memcpy(settings.serial_number, "TYPED123", 8);
  settings.device_address = 0;

  apply_recovery_reply();

  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRST", device_info.product_name);
  EXPECT_STREQ("001A2BFF8009", device_info.mac_address);
  EXPECT_STREQ("1.2", device_info.software_version);
  EXPECT_STREQ("", device_info.hardware_version);
  EXPECT_STREQ("DEV-SERIAL-0001", device_info.serial_number);
  EXPECT_STREQ("TYPED123", settings.serial_number);
  EXPECT_EQ(0x0A010203u, settings.device_address);
}

TEST_F(RecoveryReplyCopy, TwentyByteFieldsNextToEachOtherStayApart) {
  // Every text field full, so each one's end is only its length.
  for (int i = 0; i < 100; i++) recovery_reply.bytes[i] = (unsigned char)('A' + i % 26);
  apply_recovery_reply();
  EXPECT_EQ(20u, strlen(device_info.serial_number));
  EXPECT_EQ(20u, strlen(device_info.product_name));
  EXPECT_EQ(20u, strlen(device_info.software_version));
  EXPECT_EQ(20u, strlen(device_info.hardware_version));
  EXPECT_STREQ("IJKLMNOPQRSTUVWXYZAB", device_info.serial_number);
  EXPECT_STREQ("CDEFGHIJKLMNOPQRSTUV", device_info.product_name);
  EXPECT_STREQ("CDEFGHIJKLMNOPQRSTUV", device_info.software_version);
  EXPECT_STREQ("WXYZABCDEFGHIJKLMNOP", device_info.hardware_version);
  EXPECT_STREQ("5758595A4142", device_info.mac_address);  // "WXYZAB"
  EXPECT_EQ(0x51525354u, settings.device_address);        // "QRST"
}

TEST(MacToHex, WritesUpperCaseDigitsAndStopsAtTheEnd) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char* expected;
  } cases[] = {
      {{0x00, 0x1A, 0x2B, 0xFF, 0x80, 0x09}, "001A2BFF8009"},
      {{0xA5}, "A5"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    char text[16];
    memset(text, '#', sizeof text);
    mac_to_hex(c.bytes.data(), text, (int)c.bytes.size());
    EXPECT_STREQ(c.expected, text);
    // Nothing past the terminating zero.
    size_t used = 2 * c.bytes.size() + 1;
    for (size_t i = used; i < sizeof text; i++) EXPECT_EQ('#', text[i]) << i;
  }
}

// ---- the discovery bar -------------------------------------------------------------

INT_PTR CALLBACK quiet_dialog_proc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

TEST(DiscoveryTick, CountsOneToHundredThenZero) {
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_CONNECTING),
                                   nullptr, quiet_dialog_proc, 0);
  ASSERT_NE(nullptr, dialog);
  // The counter is process-wide and never reset: follow it from wherever
  // it stands.
  int low, high, previous;
  discovery_tick(dialog, WM_TIMER, 1000, 0);
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &previous);
  int wraps = 0;
  bool seen[101] = {};
  seen[previous >= 0 && previous <= 100 ? previous : 0] = true;
  for (int i = 0; i < 202; i++) {
    discovery_tick(dialog, WM_TIMER, 1000, 0);
    int pos;
    host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
    ASSERT_EQ(previous == 100 ? 0 : previous + 1, pos) << "after " << previous;
    if (pos == 0) wraps++;
    seen[pos] = true;
    previous = pos;
  }
  EXPECT_EQ(2, wraps);
  for (int v = 0; v <= 100; v++) EXPECT_TRUE(seen[v]) << v;
  DestroyWindow(dialog);
}

}  // namespace
