// Fuzzes the TFTP listener's check of one received datagram (at most the
// 1,024 bytes its buffer takes). The first input byte picks the sender:
// odd is the device the wizard talks to, even another host. A datagram is
// accepted only as the device's read request for the run's file name,
// checked here byte by byte.
#include <string.h>

#include <vector>

#include "app/platform/host/host_control.h"
#include "base/session.h"
#include "base/text.h"
#include "fuzz/fuzz_support.h"
#include "tftp/listener.h"

namespace {

const uint32_t kDevice = 0x7f000002;
const uint32_t kOtherHost = 0x7f000003;
const char kFileName[] = "/orva1a2b.bin";

bool is_the_request_for_the_file(const std::vector<unsigned char>& datagram) {
  size_t name_size = sizeof kFileName;  // with its zero byte
  return datagram.size() >= 2 + name_size && datagram[0] == 0 &&
         datagram[1] == TftpReadRequest &&
         memcmp(datagram.data() + 2, kFileName, name_size) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 1 > (size_t)kTftpPacketSize) return 0;
  host_transcript_clear();  // the refusals are traced
  settings.device_address = kDevice;
  copy_text(settings.tftp_file_name, sizeof settings.tftp_file_name, kFileName);

  uint32_t sender = (data[0] & 1) ? kDevice : kOtherHost;
  // Exactly the datagram's bytes, so that a read past its end is caught.
  std::vector<unsigned char> datagram(data + 1, data + size);
  ListenerVerdict verdict = check_listener_datagram(
      datagram.data(), (int)datagram.size(), sender);
  bool expected = sender == kDevice && is_the_request_for_the_file(datagram);
  FUZZ_REQUIRE((verdict == ReadRequestAccepted) == expected);
  return 0;
}
