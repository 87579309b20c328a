// Fuzzes the TFTP transfer's verdict on one received datagram (at most the
// 1,024 bytes its buffer takes) and the reading of a device's ERROR packet.
// Input: byte 0 picks the sender (bit 0: the device's address or another
// host, bit 1: the device's port or another), bytes 1-3 the block counter
// the session expects (up to 2^24, past the 16 bits on the wire), byte 4 the
// size of the buffer for an ERROR's text; the rest is the datagram. Each
// verdict is checked against the packet's bytes read here independently.
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "tftp/transfer.h"

namespace {

const uint32_t kDevice = 0x7f000002, kOtherHost = 0x7f000003;
const uint16_t kDevicePort = 2000, kOtherPort = 2001;

unsigned be16_at(const std::vector<unsigned char>& bytes, size_t at) {
  return (unsigned)bytes[at] * 256 + bytes[at + 1];
}

TransferVerdict expected_verdict(const std::vector<unsigned char>& d,
                                 bool from_device, uint32_t counter) {
  if (d.empty()) return VerdictNothing;
  if (!from_device) return VerdictForeign;
  if (d.size() >= 4 && be16_at(d, 0) == TftpError) return VerdictError;
  if (d.size() >= 4 && be16_at(d, 0) == TftpAck)
    return be16_at(d, 2) == counter ? VerdictAckAccepted : VerdictAckStale;
  return VerdictOther;
}

void check_error_text(const std::vector<unsigned char>& d, size_t text_size) {
  char text[256];
  memset(text, 'X', sizeof text);
  uint16_t code = 0;
  read_error_packet(d.data(), (int)d.size(), &code, text, text_size);
  FUZZ_REQUIRE(code == be16_at(d, 2));
  if (text_size == 0) return;
  size_t length = strnlen(text, text_size);
  FUZZ_REQUIRE(length < text_size);  // NUL-terminated inside the buffer
  FUZZ_REQUIRE(!has_control_character(text, length));
  for (size_t i = 0; i < length; ++i)
    FUZZ_REQUIRE((unsigned char)text[i] < 0x7f);
  // Never more than the datagram's text, and never past the buffer.
  FUZZ_REQUIRE(length <= d.size() - 4);
  for (size_t i = text_size; i < sizeof text; ++i) FUZZ_REQUIRE(text[i] == 'X');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size - 5 > (size_t)kTftpPacketSize) return 0;
  static TftpSession session;
  memset(&session, 0, sizeof session);
  fill_tftp_session(&session, INVALID_SOCKET, 0, 0x7f000001, 69, kDevice,
                    kDevicePort, "/orva1a2b.bin", 735023);
  session.block_counter = (uint32_t)data[1] << 16 | (uint32_t)data[2] << 8 |
                          data[3];
  bool device_address = data[0] & 1, device_port = data[0] & 2;
  size_t text_size = data[4];
  // Exactly the datagram's bytes, so that a read past its end is caught.
  std::vector<unsigned char> datagram(data + 5, data + size);

  TransferVerdict verdict = judge_transfer_datagram(
      &session, datagram.data(), (int)datagram.size(),
      device_address ? kDevice : kOtherHost,
      device_port ? kDevicePort : kOtherPort);
  FUZZ_REQUIRE(verdict == expected_verdict(datagram,
                                           device_address && device_port,
                                           session.block_counter));
  if (verdict == VerdictError) check_error_text(datagram, text_size);
  return 0;
}
