// Tests of the TFTP server end's packets on the wire, the big-endian and
// socket-address helpers, the session fill, and what the listener makes of
// one datagram.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/dialogs_internal.h"
#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/net.h"
#include "base/session.h"
#include "resources/resource.h"
#include "tests/host/support/test_support.h"
#include "tests/host/support/tftp_device.h"
#include "tftp/listener.h"
#include "tftp/transfer.h"

namespace {

// ---- packets and helpers
// -------------------------------------------------------

TEST(TftpFields, Be16ReadsAndWritesHighByteFirst) {
  struct Case {
    unsigned char bytes[2];
    uint16_t value;
  } cases[] = {
      {{0x00, 0x00}, 0},      {{0x00, 0x01}, 1},      {{0x01, 0x00}, 256},
      {{0x12, 0x34}, 0x1234}, {{0x80, 0x00}, 0x8000}, {{0xff, 0xff}, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, get_be16(c.bytes)) << c.value;
    unsigned char out[3] = {0xaa, 0xaa, 0xaa};
    put_be16(out, c.value);
    EXPECT_EQ(c.bytes[0], out[0]) << c.value;
    EXPECT_EQ(c.bytes[1], out[1]) << c.value;
    EXPECT_EQ(0xaa, out[2]) << "wrote past its two bytes";
  }
}

TEST(TftpFields, Be16StoresOnlyTheLow16Bits) {
  unsigned char out[2];
  put_be16(out, 0x12345);
  EXPECT_EQ(0x23, out[0]);
  EXPECT_EQ(0x45, out[1]);
  put_be16(out, 65536);
  EXPECT_EQ(0, get_be16(out));
}

TEST(TftpFields, SockaddrInNetworkOrderAndBack) {
  struct Case {
    uint32_t address;
    uint16_t port;
    unsigned char address_bytes[4];
    unsigned char port_bytes[2];
  } cases[] = {
      {0x7f000001, 69, {127, 0, 0, 1}, {0, 69}},
      {0, 0, {0, 0, 0, 0}, {0, 0}},
      {0xc0a80102, 0x1234, {192, 168, 1, 2}, {0x12, 0x34}},
      {0xffffffff, 65535, {255, 255, 255, 255}, {255, 255}},
  };
  for (const Case& c : cases) {
    struct sockaddr_in a;
    memset(&a, 0x5a, sizeof a);
    make_sockaddr(c.address, c.port, &a);
    EXPECT_EQ(AF_INET, a.sin_family);
    EXPECT_EQ(0, memcmp(&a.sin_addr.s_addr, c.address_bytes, 4)) << c.address;
    EXPECT_EQ(0, memcmp(&a.sin_port, c.port_bytes, 2)) << c.port;
    uint32_t address = 1;
    uint16_t port = 1;
    split_sockaddr(&a, &address, &port);
    EXPECT_EQ(c.address, address);
    EXPECT_EQ(c.port, port);
  }
}

// The packet functions send to a loopback receiver; what arrives is
// compared with the bytes written out here by hand.
class TftpPackets : public testing::Test {
 protected:
  void SetUp() override {
    start_sockets();
    receiver_ = open_udp(kLoopback);
    sender_ = open_udp(kLoopback);
    ASSERT_NE(INVALID_SOCKET, receiver_);
    ASSERT_NE(INVALID_SOCKET, sender_);
    make_sockaddr(kLoopback, port_of(receiver_), &to_);
  }
  void TearDown() override {
    closesocket(receiver_);
    closesocket(sender_);
  }
  std::string arrived() {
    Datagram d;
    return receive(receiver_, &d, 2000) ? d.bytes : std::string("<nothing>");
  }
  SOCKET receiver_ = INVALID_SOCKET;
  SOCKET sender_ = INVALID_SOCKET;
  struct sockaddr_in to_;
  unsigned char packet_[kTftpPacketSize];
};

TEST_F(TftpPackets, OackAnnouncesSizeAndTimeout) {
  struct Case {
    uint32_t size;
    const char* digits;
  } cases[] = {
      {735023, "735023"}, {0, "0"}, {1024, "1024"}, {33553919, "33553919"}};
  for (const Case& c : cases) {
    int sent = send_oack(sender_, packet_, &to_, c.size);
    std::string want = expected_oack(c.digits);
    EXPECT_EQ((int)want.size(), sent);
    EXPECT_EQ(want, arrived()) << c.size;
  }
  EXPECT_EQ(25u, expected_oack("735023").size());
}

TEST_F(TftpPackets, DataCarriesTheLow16BitsOfTheCounter) {
  const unsigned char bytes[] = {'a', 'b', 0, 'c'};
  struct Case {
    uint32_t counter;
    uint32_t length;
    std::string want;
  } cases[] = {
      {1, 4,
       std::string("\0\3\0\1"
                   "ab\0c",
                   8)},
      {3, 0, std::string("\0\3\0\3", 4)},
      {0x1234, 2,
       std::string("\0\3\x12\x34"
                   "ab",
                   6)},
      {65535, 1,
       std::string("\0\3\xff\xff"
                   "a",
                   5)},
      {65536, 1,
       std::string("\0\3\0\0"
                   "a",
                   5)},
  };
  for (const Case& c : cases) {
    int sent =
        send_data_block(sender_, packet_, bytes, c.length, c.counter, &to_);
    EXPECT_EQ((int)c.want.size(), sent);
    EXPECT_EQ(c.want, arrived()) << c.counter;
  }
}

TEST(TftpSessionFill, BlockCountAndLastBlock) {
  struct Case {
    uint32_t size, block_count, last_block_length;
  } cases[] = {{735023, 1436, 303}, {1024, 3, 0}, {511, 1, 511},
               {512, 2, 0},         {0, 1, 0},    {33553919, 65535, 511}};
  for (const Case& c : cases) {
    TftpSession session;
    memset(&session, 0, sizeof session);
    fill_tftp_session(&session, 7, 0, kLoopback, 69, 0x7f000002, 3000,
                      "/orvaabc.bin", c.size);
    EXPECT_EQ(c.block_count, session.block_count) << c.size;
    EXPECT_EQ(c.last_block_length, session.last_block_length) << c.size;
    EXPECT_EQ(c.size, session.image_size);
    EXPECT_EQ(0u, session.block_counter);
    EXPECT_STREQ("/orvaabc.bin", session.file_name);
  }
}

// ---- the listener's view of one datagram
// -------------------------------------

TEST(TftpListenerDatagram, OnlyTheDevicesRequestForTheFileIsAccepted) {
  const uint32_t device = 0x7f000402;
  set_device("127.0.4.2", device, "/orva1a2b.bin");
  struct Case {
    const char* what;
    std::string datagram;
    uint32_t sender;
    ListenerVerdict verdict;
    const char* trace;  // null: no trace at all
  } cases[] = {
      {"the request", read_request("/orva1a2b.bin"), device,
       ReadRequestAccepted, nullptr},
      {"with options",
       read_request("/orva1a2b.bin", std::string("netascii\0tsize\0"
                                                 "0\0"
                                                 "blksize\0"
                                                 "1468\0",
                                                 29)),
       device, ReadRequestAccepted, nullptr},
      {"no mode at all", read_request("/orva1a2b.bin", ""), device,
       ReadRequestAccepted, nullptr},
      {"name in other case", read_request("/ORVA1A2B.bin"), device,
       DatagramIgnored, "+++ Bad TFTP RRQ filename /ORVA1A2B.bin"},
      {"longer name", read_request("/orva1a2b.bin.old"), device,
       DatagramIgnored, "+++ Bad TFTP RRQ filename /orva1a2b.bin.old"},
      {"empty name", read_request(""), device, DatagramIgnored,
       "+++ Bad TFTP RRQ filename"},
      {"foreign sender", read_request("/orva1a2b.bin"), 0x7f000403,
       DatagramIgnored, "+++ TFTP RRQ from unexpected address 7f000403"},
      {"name without its NUL", be16(1) + "/orva1a2b.bin", device,
       DatagramIgnored, "+++ TFTP RRQ without end of file name"},
      {"opcode alone", be16(1), device, DatagramIgnored,
       "+++ TFTP RRQ without end of file name"},
      {"one byte", std::string(1, '\1'), device, DatagramIgnored,
       "+++ TFTP datagram too short"},
      {"WRQ", be16(2) + "/orva1a2b.bin" + std::string("\0octet\0", 7), device,
       DatagramIgnored, "TFTP Rx WRQ?"},
      {"DATA", be16(3) + be16(1) + "xyz", device, DatagramIgnored,
       "TFTP Rx Data?"},
      {"ACK", ack(0), device, DatagramIgnored, "TFTP Rx ACK?"},
      {"ERROR", be16(5) + be16(0) + std::string("no\0", 3), device,
       DatagramIgnored, "TFTP Rx Error?"},
      {"opcode 0", be16(0) + "/orva1a2b.bin" + std::string(1, '\0'), device,
       DatagramIgnored, nullptr},
      {"OACK",
       be16(6) + std::string("tsize\0"
                             "1\0",
                             8),
       device, DatagramIgnored, nullptr},
      {"opcode 7", be16(7) + "x", device, DatagramIgnored, nullptr},
  };
  for (const Case& c : cases) {
    host_transcript_clear();
    unsigned char buffer[kTftpPacketSize];
    // What lies beyond the datagram must not be read: fill it with a name
    // that would match.
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer + 2, "/orva1a2b.bin", 13);
    memcpy(buffer, c.datagram.data(), c.datagram.size());
    EXPECT_EQ(c.verdict,
              check_listener_datagram(buffer, (int)c.datagram.size(), c.sender))
        << c.what;
    std::string text = transcript_text();
    if (c.trace)
      EXPECT_NE(std::string::npos, text.find(c.trace)) << c.what << "\n"
                                                       << text;
    else
      EXPECT_EQ(std::string::npos, text.find("TFTP")) << c.what << "\n" << text;
  }
}

}  // namespace

namespace {

// A datagram written as a C literal, its NULs included.
template <size_t N>
std::string datagram(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

// What the log says a read request asks, from the datagram as it came.
TEST(TftpReadRequestText, NameModeAndOptionsAsTheDeviceSentThem) {
  struct Case {
    const char* name;
    std::string datagram;
    const char* text;
  } cases[] = {
      {"the device's options",
       datagram("\0\1/orva1a2b.bin\0octet\0tsize\0" "0\0timeout\0" "5\0"),
       "file \"/orva1a2b.bin\", mode octet, options tsize 0, timeout 5"},
      {"no options", datagram("\0\1/f\0netascii\0"),
       "file \"/f\", mode netascii, no options"},
      {"no mode, no NUL at the end", datagram("\0\1/f"),
       "file \"/f\", mode , no options"},
      {"an option without its value", datagram("\0\1/f\0octet\0blksize"),
       "file \"/f\", mode octet, options blksize "},
      {"text that is not printable", datagram("\0\1/a\r\n\x80\0octet\0"),
       "file \"/a???\", mode octet, no options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char text[256];
    describe_read_request((const unsigned char*)c.datagram.data(),
                          (int)c.datagram.size(), text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
  // Cut to the room given.
  char small[12];
  std::string request("\0\1/orva1a2b.bin\0octet\0", 22);
  describe_read_request((const unsigned char*)request.data(),
                        (int)request.size(), small, sizeof small);
  EXPECT_STREQ(small, "file \"/orva");
}

}  // namespace
