// Fuzzes the device's 100-byte recovery reply as apply_recovery_reply
// copies it into what the confirmation dialog shows (an input of another
// length is cut or padded with zero bytes: the exchange takes only
// datagrams of exactly 100 bytes). Each text keeps at most its 20 bytes up
// to its first zero byte, the MAC address is twelve upper-case hex digits
// of bytes 48 to 53, and the device address is bytes 94 to 97 big-endian.
#include <stdio.h>
#include <string.h>

#include "app/platform/host/host_control.h"
#include "base/session.h"
#include "fuzz/fuzz_support.h"
#include "recovery/recovery.h"

namespace {

void require_text(const char* field, const uint8_t* reply, int offset) {
  size_t length = strnlen((const char*)reply + offset, kReplyTextSize);
  FUZZ_REQUIRE(strlen(field) == length);
  FUZZ_REQUIRE(memcmp(field, reply + offset, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host_transcript_clear();  // the reply is traced
  uint8_t reply[kRecoveryReplySize] = {0};
  memcpy(reply, data, size < sizeof reply ? size : sizeof reply);
  memcpy(recovery_reply.bytes, reply, sizeof reply);
  memset(&device_info, 0x55, sizeof device_info);  // no NUL left by chance

  apply_recovery_reply();

  require_text(device_info.serial_number, reply, kReplySerialOffset);
  require_text(device_info.product_name, reply, kReplyProductOffset);
  require_text(device_info.software_version, reply, kReplySoftwareOffset);
  require_text(device_info.hardware_version, reply, kReplyHardwareOffset);
  char mac[13];
  snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", reply[48], reply[49],
           reply[50], reply[51], reply[52], reply[53]);
  FUZZ_REQUIRE(strcmp(device_info.mac_address, mac) == 0);
  uint32_t address = (uint32_t)reply[94] << 24 | (uint32_t)reply[95] << 16 |
                     (uint32_t)reply[96] << 8 | reply[97];
  FUZZ_REQUIRE(settings.device_address == address);
  return 0;
}
