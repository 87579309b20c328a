// Tests of the TFTP server end: the packets on the wire, the helpers, the
// listener (port walk, what it refuses), the lock-step transfer with its
// retransmission tick and give-up, and the flash wait on a wrapping clock.
// The device is played by a small client in this file, over loopback.
// Paths that end the process run in death-test children; each test uses
// loopback addresses of its own so that tests may run in parallel.
#include "tftp/tftp.h"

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
#include "app/session.h"
#include "resources/resource.h"

namespace {

const uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

// ---- the device's side: a UDP client on the Winsock names -------------------

struct Datagram {
  std::string bytes;
  uint32_t address;
  uint16_t port;
};

void start_sockets() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

SOCKET open_udp(uint32_t address, uint16_t port = 0) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return s;
  struct sockaddr_in local;
  make_sockaddr(address, port, &local);
  if (bind(s, (const struct sockaddr*)&local, sizeof local) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

uint16_t port_of(SOCKET s) {
  struct sockaddr_in local;
  int length = (int)sizeof local;
  getsockname(s, (struct sockaddr*)&local, &length);
  uint32_t address;
  uint16_t port;
  split_sockaddr(&local, &address, &port);
  return port;
}

void send_to(SOCKET s, const std::string& bytes, uint32_t address,
             uint16_t port) {
  struct sockaddr_in to;
  make_sockaddr(address, port, &to);
  sendto(s, bytes.data(), (int)bytes.size(), 0, (const struct sockaddr*)&to,
         sizeof to);
}

// One datagram within `ms` milliseconds, or false.
bool receive(SOCKET s, Datagram* out, DWORD ms) {
  if (wait_readable(s, ms) <= 0) return false;
  char buffer[2048];
  struct sockaddr_in from;
  int from_length = (int)sizeof from;
  int n = recvfrom(s, buffer, sizeof buffer, 0, (struct sockaddr*)&from,
                   &from_length);
  if (n < 0) return false;
  out->bytes.assign(buffer, (size_t)n);
  split_sockaddr(&from, &out->address, &out->port);
  return true;
}

std::string be16(unsigned value) {
  return std::string{(char)((value >> 8) & 0xff), (char)(value & 0xff)};
}
std::string ack(unsigned block) { return be16(4) + be16(block); }
unsigned opcode_of(const std::string& packet) {
  return packet.size() < 2
             ? 0u
             : ((unsigned char)packet[0] << 8) | (unsigned char)packet[1];
}
unsigned block_of(const std::string& packet) {
  return packet.size() < 4
             ? 0u
             : ((unsigned char)packet[2] << 8) | (unsigned char)packet[3];
}

std::string read_request(const std::string& name,
                         const std::string& tail = std::string("octet\0", 6)) {
  return be16(1) + name + std::string(1, '\0') + tail;
}

// The option acknowledgement for an image of that size, as the device
// must see it: RFC 2347 pairs tsize and timeout, nothing else.
std::string expected_oack(const char* size_digits) {
  return be16(6) + std::string("tsize\0", 6) + size_digits +
         std::string(
             "\0timeout\0"
             "5\0",
             11);
}

std::string transcript() {
  static char text[1 << 20];
  host_transcript_copy(text, sizeof text);
  return text;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

std::vector<unsigned char> pattern_image(uint32_t size) {
  std::vector<unsigned char> image(size);
  uint32_t x = 2463534242u;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image[i] = (unsigned char)x;
  }
  return image;
}

std::vector<unsigned char> sample_image() {
  std::vector<unsigned char> image;
  FILE* f = fopen(ORVA_IMAGE_FILE, "rb");
  if (!f) return image;
  unsigned char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    image.insert(image.end(), chunk, chunk + n);
  fclose(f);
  return image;
}

void set_device(const char* label, uint32_t address, const char* file_name) {
  settings.instance = GetModuleHandleA(nullptr);
  snprintf(settings.device_label, sizeof settings.device_label, "%s", label);
  settings.device_address = address;
  snprintf(settings.tftp_file_name, sizeof settings.tftp_file_name, "%s",
           file_name);
}

HWND wait_for_dialog(int template_id) {
  for (int i = 0; i < 5000; ++i) {
    if (HWND d = host_find_dialog(template_id)) return d;
    Sleep(1);
  }
  return nullptr;
}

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
    std::string text = transcript();
    if (c.trace)
      EXPECT_NE(std::string::npos, text.find(c.trace)) << c.what << "\n"
                                                       << text;
    else
      EXPECT_EQ(std::string::npos, text.find("TFTP")) << c.what << "\n" << text;
  }
}

// ---- the listener in a child process
// ------------------------------------------

// Runs in a death-test child: reports a failed check on stderr and ends
// with code 3, so that the parent sees which one.
void require(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "CHECK FAILED: %s\n", what);
  ExitProcess(3);
}

class TftpListenerProcess : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void taken_port_69_gives_70() {
  start_sockets();
  set_device("127.0.5.2", 0x7f000502, "/orva1.bin");
  SOCKET taken = open_udp(0x7f000501, 69);
  require(taken != INVALID_SOCKET, "bind 127.0.5.1:69 for the test");
  uint16_t port = start_tftp_listener(0x7f000501, nullptr);
  require(port == 70, "port 70 returned");
  // The listener really is there: the device's request is answered from
  // port 70.
  firmware.bytes = nullptr;
  firmware.size = 0;
  SOCKET device = open_udp(0x7f000502);
  send_to(device, read_request("/orva1.bin"), 0x7f000501, 70);
  Datagram d;
  require(receive(device, &d, 5000), "an answer to the request");
  require(d.port == 70 && d.address == 0x7f000501, "answer from :70");
  require(d.bytes == expected_oack("0"), "the OACK");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, TakenPort69GivesPort70) {
  EXPECT_EXIT(taken_port_69_gives_70(), testing::ExitedWithCode(0), "");
}

void all_ports_taken() {
  start_sockets();
  set_device("127.0.5.4", 0x7f000504, "/orva1.bin");
  for (int port = 69; port <= 168; ++port)
    require(open_udp(0x7f000503, (uint16_t)port) != INVALID_SOCKET,
            "take the port for the test");
  // 169 stays free: the walk must stop at 168 all the same.
  start_tftp_listener(0x7f000503, nullptr);
  fprintf(stderr, "start_tftp_listener returned\n");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, AllPortsTakenEndsTheRun) {
  EXPECT_EXIT(all_ports_taken(), testing::ExitedWithCode(1),
              "message \"Upgrade Failed: Can't bind TFTP listener socket\" "
              "\"ORVA Firwmare Upgrade Error\"");
}

void waiting_dialog_then_cancel() {
  start_sockets();
  set_device("127.0.5.6", 0x7f000506, "/orva1.bin");
  start_tftp_listener(0x7f000505, nullptr);
  HWND dialog = wait_for_dialog(IDD_WAITING);
  require(dialog != nullptr, "dialog 114 shown");
  require(host_control_text(dialog, IDC_WAITING_TEXT) ==
              "Firmware upload will begin when the ORVA is idle, where the "
              "ORVA will request to download the firmware from this PC using "
              "TFTP at the first available UDP port starting at port number "
              "69.\r\n\r\nIf firmware download does not start, please check "
              "that you have done the following: a) Hangup properly all the "
              "phones attached to the ORVA, b) Disable any firewall software "
              "(such as Internet Connection Firewall) on this PC, and c) Make "
              "sure that this PC and the ORVA are on the same LAN subnet; it "
              "will not work for example if this PC is behind a router while "
              "the ORVA is in front of it.",
          "help text");
  int low, high, pos;
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
  require(low == 0 && high == 1000, "bar range 0..1000");
  require(pos >= 0 && pos < 1000, "bar position within its sweep");
  host_user_click(dialog, IDCANCEL);
  Sleep(5000);
  fprintf(stderr, "Cancel did not end the run\n");
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, WaitingDialogShowsHelpAndCancelAborts) {
  EXPECT_EXIT(waiting_dialog_then_cancel(), testing::ExitedWithCode(2),
              "destroy 114.*message \"Upgrade Failed: User Abort\"");
}

// Everything the listener must refuse, then the device's own request: the
// first answer anybody gets is the OACK to the device.
void refuses_all_but_the_device() {
  start_sockets();
  const uint32_t server = 0x7f000507, device = 0x7f000508,
                 stranger = 0x7f000509;
  set_device("127.0.5.8", device, "/orva5e1f.bin");
  firmware.bytes = nullptr;
  firmware.size = 0;
  uint16_t port = start_tftp_listener(server, nullptr);
  require(port == 69, "port 69");
  require(wait_for_dialog(IDD_WAITING) != nullptr, "dialog 114");
  SOCKET from_device = open_udp(device);
  SOCKET from_stranger = open_udp(stranger);
  const std::string refused[] = {
      std::string(),  // empty: an empty poll
      std::string(1, '\1'),
      be16(1) + "/orva5e1f.bin",
      read_request("/ORVA5E1F.bin"),
      be16(2) + "/orva5e1f.bin" + std::string("\0octet\0", 7),
      be16(3) + be16(1) + "x",
      ack(0),
      be16(5) + be16(1) + std::string("x\0", 2),
      be16(0),
      be16(9),
  };
  for (const std::string& d : refused) send_to(from_device, d, server, port);
  send_to(from_stranger, read_request("/orva5e1f.bin"), server, port);
  send_to(from_device,
          read_request("/orva5e1f.bin", std::string("octet\0tsize\0"
                                                    "0\0",
                                                    14)),
          server, port);
  Datagram d;
  require(receive(from_device, &d, 5000), "an answer to the device");
  require(d.bytes == expected_oack("0"), "first answer is the OACK");
  require(!receive(from_stranger, &d, 0), "nothing to the stranger");
  std::string text = transcript();
  const char* traced[] = {"+++ Bad TFTP RRQ filename /ORVA5E1F.bin",
                          "+++ TFTP RRQ from unexpected address 7f000509",
                          "+++ TFTP datagram too short (1 bytes)",
                          "+++ TFTP RRQ without end of file name",
                          "TFTP Rx WRQ?",
                          "TFTP Rx Data?",
                          "TFTP Rx ACK?",
                          "TFTP Rx Error?",
                          "destroy 114",
                          "++++size 0, 0, 1"};
  for (const char* t : traced) {
    if (text.find(t) == std::string::npos) {
      fprintf(stderr, "%s", text.c_str());
      require(false, t);
    }
  }
  ExitProcess(0);
}

TEST_F(TftpListenerProcess, RefusesAllButTheDevicesRequest) {
  EXPECT_EXIT(refuses_all_but_the_device(), testing::ExitedWithCode(0), "");
}

// ---- the transfer, driven in this process ---------------------------------

// How the played device behaves. Times are on the host clock (timeGetTime),
// which run_transfer may run faster than real time.
struct DeviceScript {
  int silent_at = -1;  // no answer from this block on (0: the OACK)
  int duplicates = 0;  // ACKs of the block before, per silent copy
  bool ack_from_other_port = false;  // the answer to the OACK, from a 2nd port
  bool short_ack = false;            // answers the silent block with "\0\4"
  int drop_first_of = -1;    // the first copy of this block goes unanswered
  int error_at = -1;         // answers this block with ERROR 3 "Disk full"
  uint32_t answer_delay_ms = 0;  // the answer to a new block takes this long
  int stall_at = -1;             // from this block, silent for stall_ms ...
  uint32_t stall_ms = 0;         // ... then answering again
};

struct TransferRun {
  TransferResult result = TransferIncomplete;
  std::vector<std::string> received;  // everything the device got, in order
  std::vector<uint32_t> received_at;  // the clock at each receipt
  std::string image;                  // the DATA payloads, block by block
  std::string caption;
  int bar_low = -1, bar_high = -1, bar_pos = -1;
  std::string transcript;
  uint16_t other_port = 0;
};

// Waits until the clock has passed `ms` after `since`, bounded in count.
void wait_on_clock(uint32_t since, uint32_t ms) {
  for (int i = 0; i < 120000 && timeGetTime() - since < ms; ++i) Sleep(1);
}

void play_device(SOCKET s, SOCKET other, uint32_t server, uint16_t server_port,
                 const DeviceScript& script, const std::atomic<bool>* stop,
                 TransferRun* run) {
  unsigned next_block = 1;
  unsigned last_block = 0xffffffff;
  int repeats = 0;
  bool dropped = false;
  uint32_t stall_start = 0;
  bool stalling = false, stalled = false;
  // Bounded: the transfer gives up on its own; the count only guards this
  // loop against a server that never stops.
  for (int n = 0; n < 200000; ++n) {
    Datagram d;
    if (!receive(s, &d, 10)) {
      if (stop->load()) return;
      continue;
    }
    uint32_t got_at = timeGetTime();
    run->received.push_back(d.bytes);
    run->received_at.push_back(got_at);
    if (opcode_of(d.bytes) == 5) continue;  // the server's ERROR: no answer
    unsigned block = opcode_of(d.bytes) == 6 ? 0 : block_of(d.bytes);
    if (opcode_of(d.bytes) == 3 && block == next_block) {
      run->image += d.bytes.substr(4);
      ++next_block;
    }
    // More copies of one packet than any test expects: go quiet, so that
    // a server that never gives up is still ended by its own timer.
    repeats = block == last_block ? repeats + 1 : 0;
    last_block = block;
    if (repeats > 40) continue;
    if (script.silent_at >= 0 && (int)block >= script.silent_at) {
      for (int i = 0; i < script.duplicates; ++i)
        send_to(s, ack(block - 1), server, server_port);
      if (script.short_ack) send_to(s, be16(4), server, server_port);
      if (script.ack_from_other_port)
        send_to(other, ack(block), server, server_port);
      continue;
    }
    if (script.stall_at >= 0 && (int)block >= script.stall_at && !stalled) {
      if (!stalling) {
        stalling = true;
        stall_start = got_at;
      }
      if (got_at - stall_start < script.stall_ms) continue;
      stalled = true;
    }
    if ((int)block == script.drop_first_of && !dropped) {
      dropped = true;
      continue;
    }
    if ((int)block == script.error_at) {
      send_to(s, be16(5) + be16(3) + std::string("Disk full\0", 10), server,
              server_port);
      continue;
    }
    // A slow device takes its time over each new block; a copy of one it
    // has answered is answered again at once.
    if (script.answer_delay_ms && repeats == 0)
      wait_on_clock(got_at, script.answer_delay_ms);
    send_to(s, ack(block), server, server_port);
  }
}

// One transfer of `image` to the played device, with the host clock
// running `speed` times real time (the timers of the transfer are on it).
TransferRun run_transfer(const std::vector<unsigned char>& image,
                         const DeviceScript& script, double speed = 1.0) {
  start_sockets();
  host_transcript_clear();
  host_clock_set(0x40000000, speed);
  TransferRun run;
  SOCKET server = open_udp(kLoopback);
  SOCKET device = open_udp(kLoopback);
  SOCKET other = open_udp(kLoopback);
  EXPECT_NE(INVALID_SOCKET, server);
  EXPECT_NE(INVALID_SOCKET, device);
  uint16_t server_port = port_of(server);
  run.other_port = port_of(other);
  set_device("127.0.0.1", kLoopback, "/orva77.bin");

  static TftpSession session;
  memset(&session, 0, sizeof session);
  fill_tftp_session(&session, server, 0, kLoopback, server_port, kLoopback,
                    port_of(device), "/orva77.bin", (uint32_t)image.size());
  session.dialog = open_uploading_dialog(session.block_count);

  std::atomic<bool> stop(false);
  std::thread player(play_device, device, other, kLoopback, server_port, script,
                     &stop, &run);
  run.result = transfer_image(&session, image.data());
  // The ERROR sent on giving up may still be on its way to the player.
  Sleep(50);
  stop = true;
  player.join();
  host_clock_set(0, 1.0);

  run.caption = host_window_caption(session.dialog);
  host_progress_state(session.dialog, IDC_PROGRESS, &run.bar_low, &run.bar_high,
                      &run.bar_pos);
  DestroyWindow(session.dialog);
  closesocket(device);
  closesocket(other);
  run.transcript = transcript();
  return run;
}

TEST(TftpTransfer, ServesEveryImageSizeInLockStep) {
  struct Case {
    const char* what;
    std::vector<unsigned char> image;
    const char* size_digits;
    unsigned blocks;
    size_t last_packet_length;
  } cases[] = {
      {"embedded sample", sample_image(), "735023", 1436, 4 + 303},
      {"1024 bytes", pattern_image(1024), "1024", 3, 4},
      {"512 bytes", pattern_image(512), "512", 2, 4},
      {"511 bytes", pattern_image(511), "511", 1, 4 + 511},
      {"1 byte", pattern_image(1), "1", 1, 5},
      {"empty", pattern_image(0), "0", 1, 4},
  };
  ASSERT_EQ(735023u, cases[0].image.size()) << ORVA_IMAGE_FILE;
  for (const Case& c : cases) {
    TransferRun run = run_transfer(c.image, DeviceScript());
    EXPECT_EQ(TransferComplete, run.result) << c.what;
    ASSERT_EQ(c.blocks + 1, run.received.size()) << c.what;
    EXPECT_EQ(expected_oack(c.size_digits), run.received[0]) << c.what;
    for (unsigned k = 1; k <= c.blocks; ++k) {
      const std::string& p = run.received[k];
      EXPECT_EQ(3u, opcode_of(p)) << c.what << " packet " << k;
      EXPECT_EQ(k & 0xffff, block_of(p)) << c.what << " packet " << k;
      size_t want = k < c.blocks ? 516 : c.last_packet_length;
      EXPECT_EQ(want, p.size()) << c.what << " packet " << k;
    }
    EXPECT_TRUE(run.image == std::string(c.image.begin(), c.image.end()))
        << c.what;
    char caption[128];
    snprintf(caption, sizeof caption,
             "Uploading Firmware to ORVA@127.0.0.1 %s/%s Bytes", c.size_digits,
             c.size_digits);
    EXPECT_EQ(caption, run.caption) << c.what;
    EXPECT_EQ(0, run.bar_low) << c.what;
    EXPECT_EQ((int)c.blocks, run.bar_high) << c.what;
    EXPECT_EQ((int)c.blocks + 1, run.bar_pos) << c.what;
    EXPECT_NE(std::string::npos, run.transcript.find("All blocks ack'd"));
    EXPECT_EQ(std::string::npos, run.transcript.find("ReSend")) << c.what;
  }
}

// Each copy the device got of the packet it stopped answering.
size_t copies_of(const TransferRun& run, const std::string& packet) {
  size_t n = 0;
  for (const std::string& p : run.received) n += p == packet;
  return n;
}

// The ERROR packet a transfer sends when it gives up (RFC 1350 section 7).
const std::string kGiveUpError =
    be16(5) + be16(0) + std::string("Timeout waiting for ACK\0", 24);

// Checks the end of a transfer that was given up: nothing accepted for at
// least 30 s on the clock, then one ERROR to the device and nothing more.
void expect_given_up_after_silence(const TransferRun& run, size_t first_silent,
                                   const char* what) {
  ASSERT_GT(run.received.size(), first_silent + 1) << what;
  EXPECT_EQ(kGiveUpError, run.received.back()) << what;
  EXPECT_EQ(1u, copies_of(run, kGiveUpError)) << what;
  uint32_t silence =
      run.received_at.back() - run.received_at[first_silent];
  EXPECT_GE(silence, 29900u) << what << ": gave up too soon";
  EXPECT_LE(silence, 33000u) << what << ": gave up too late";
}

// An unanswered packet is sent again after 100 ms, then after 200, 400, ...
// up to 3.2 s between copies: over the 30 s before the give-up that is
// about 14 copies (a fixed 100 ms interval would send about 300).
void expect_backed_off(size_t copies, const std::string& transcript,
                       const char* resend_trace, const char* what) {
  EXPECT_GE(copies, 11u) << what;
  EXPECT_LE(copies, 15u) << what;
  EXPECT_EQ(copies - 1, count_of(transcript, resend_trace)) << what;
}

TEST(TftpTransfer, UnansweredOackIsResentWithBackOffUntilThirtySecondsPass) {
  std::vector<unsigned char> image = pattern_image(2000);
  DeviceScript silent;
  silent.silent_at = 0;
  TransferRun run = run_transfer(image, silent, 50.0);
  EXPECT_EQ(TransferIncomplete, run.result);
  size_t oacks = copies_of(run, expected_oack("2000"));
  EXPECT_EQ(oacks + 1, run.received.size()) << "only OACKs and the ERROR";
  expect_backed_off(oacks, run.transcript, "ReSend option ack", "OACK");
  expect_given_up_after_silence(run, 0, "OACK");
  EXPECT_EQ(1u, count_of(run.transcript, "Timeout for ack; upgrade failed"));
  EXPECT_EQ("Uploading Firmware To ORVA", run.caption);
}

TEST(TftpTransfer, UnansweredBlockIsResentAsItWasWithBackOff) {
  std::vector<unsigned char> image = pattern_image(2000);
  DeviceScript script;
  script.silent_at = 2;
  TransferRun run = run_transfer(image, script, 50.0);
  EXPECT_EQ(TransferIncomplete, run.result);
  std::string block2 = be16(3) + be16(2) +
                       std::string(image.begin() + 512, image.begin() + 1024);
  size_t copies = copies_of(run, block2);
  // OACK, block 1, block 2 each time as it was, then the ERROR.
  EXPECT_EQ(2 + copies + 1, run.received.size());
  expect_backed_off(copies, run.transcript, "ReSend block 2", "block 2");
  expect_given_up_after_silence(run, 2, "block 2");
  EXPECT_EQ("Uploading Firmware to ORVA@127.0.0.1 512/2000 Bytes", run.caption);
}

// Duplicate, foreign and short ACKs are each sent back at every copy of the
// silent packet: none brings a resend (only the timer does) and none holds
// off the give-up.
TEST(TftpTransfer, StrayAcksNeitherResendNorHoldOffTheGiveUp) {
  std::vector<unsigned char> image = pattern_image(2000);
  std::string oack = expected_oack("2000");
  std::string block1 =
      be16(3) + be16(1) + std::string(image.begin(), image.begin() + 512);
  std::string block2 = be16(3) + be16(2) +
                       std::string(image.begin() + 512, image.begin() + 1024);
  struct Case {
    const char* what;
    DeviceScript script;
    std::string silent_packet;
    size_t packets_before;
    const char* resend_trace;
  } cases[4];
  cases[0] = {"ACK 1 three times per copy of block 2", {}, block2, 2,
              "ReSend block 2"};
  cases[0].script.silent_at = 2;
  cases[0].script.duplicates = 3;
  cases[1] = {"ACK 0 from another port", {}, oack, 0, "ReSend option ack"};
  cases[1].script.silent_at = 0;
  cases[1].script.ack_from_other_port = true;
  cases[2] = {"two-byte ACK after block 1", {}, block1, 1, "ReSend block 1"};
  cases[2].script.silent_at = 1;
  cases[2].script.short_ack = true;
  cases[3] = {"ACK 0 three times per copy of block 1", {}, block1, 1,
              "ReSend block 1"};
  cases[3].script.silent_at = 1;
  cases[3].script.duplicates = 3;
  for (const Case& c : cases) {
    TransferRun run = run_transfer(image, c.script, 50.0);
    EXPECT_EQ(TransferIncomplete, run.result) << c.what;
    size_t copies = copies_of(run, c.silent_packet);
    EXPECT_EQ(c.packets_before + copies + 1, run.received.size()) << c.what;
    expect_backed_off(copies, run.transcript, c.resend_trace, c.what);
    expect_given_up_after_silence(run, c.packets_before, c.what);
    if (c.script.ack_from_other_port) {
      char foreign[64];
      snprintf(foreign, sizeof foreign,
               "Unknown source request in session: %x:%u", kLoopback,
               run.other_port);
      EXPECT_EQ(copies, count_of(run.transcript, foreign)) << run.transcript;
    }
  }
}

TEST(TftpTransfer, LostAckIsMadeGoodByTheTimer) {
  std::vector<unsigned char> image = pattern_image(5 * 512 + 17);
  DeviceScript script;
  script.drop_first_of = 3;
  TransferRun run = run_transfer(image, script);
  EXPECT_EQ(TransferComplete, run.result);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  EXPECT_EQ(1u, count_of(run.transcript, "ReSend block 3"));
  EXPECT_EQ(1u + 6 + 1, run.received.size());
}

// A device that goes quiet for 20 s (erasing flash, or waiting out its own
// timer) and then acknowledges again gets the whole image.
TEST(TftpTransfer, SilenceShorterThanThirtySecondsIsRiddenOut) {
  std::vector<unsigned char> image = pattern_image(8 * 512 + 100);
  DeviceScript script;
  script.stall_at = 3;
  script.stall_ms = 20000;
  TransferRun run = run_transfer(image, script, 4.0);
  EXPECT_EQ(TransferComplete, run.result) << run.transcript.substr(0, 3000);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  EXPECT_EQ(0u, count_of(run.transcript, "Timeout"));
}

// A device whose every answer takes half a second: the first packets are
// sent again while the round trip is unknown, then the wait follows the
// measured round trip and every block goes out once.
TEST(TftpTransfer, SlowDeviceGetsEachBlockOnceTheRoundTripIsKnown) {
  std::vector<unsigned char> image = pattern_image(12 * 512 + 7);
  DeviceScript script;
  script.answer_delay_ms = 500;
  TransferRun run = run_transfer(image, script, 2.0);
  EXPECT_EQ(TransferComplete, run.result);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  size_t data = 0;
  for (const std::string& p : run.received) data += opcode_of(p) == 3;
  EXPECT_EQ(13u, data) << "DATA sent again after the round trip was measured";
  EXPECT_EQ(0u, count_of(run.transcript, "ReSend block"));
}

// Every block sent, but the last ACK never comes: the device may have the
// whole image, so the give-up is told apart from an incomplete transfer.
TEST(TftpTransfer, SilenceAfterTheLastBlockIsToldApart) {
  std::vector<unsigned char> image = pattern_image(3 * 512 + 40);
  DeviceScript script;
  script.silent_at = 4;
  TransferRun run = run_transfer(image, script, 50.0);
  EXPECT_EQ(TransferAllSent, run.result);
  EXPECT_TRUE(run.image == std::string(image.begin(), image.end()));
  expect_given_up_after_silence(run, 4, "last block");
  EXPECT_EQ(1u, count_of(run.transcript,
                         "Timeout for the last ack; every block sent"));
  EXPECT_EQ(0u, count_of(run.transcript, "upgrade failed"));
}

TEST(TftpTransfer, ErrorFromTheDeviceEndsTheTransferAtOnce) {
  struct Case {
    int error_at;
    size_t packets;  // the device got these, and nothing after its ERROR
    TransferResult result;
  } cases[] = {{0, 1, TransferIncomplete},
               {2, 3, TransferIncomplete},
               {3, 4, TransferIncomplete}};  // after the last block
  std::vector<unsigned char> image = pattern_image(1500);
  for (const Case& c : cases) {
    DeviceScript script;
    script.error_at = c.error_at;
    TransferRun run = run_transfer(image, script);
    EXPECT_EQ(c.result, run.result) << c.error_at;
    EXPECT_EQ(c.packets, run.received.size()) << c.error_at;
    for (const std::string& p : run.received)
      EXPECT_NE(5u, opcode_of(p)) << "an ERROR is never answered";
    EXPECT_EQ(1u, count_of(run.transcript,
                           "TFTP Rx Error 3: Disk full; upgrade failed"))
        << run.transcript;
    EXPECT_EQ(0u, count_of(run.transcript, "ReSend")) << c.error_at;
  }
}

// The verdict on each datagram, as a table: the session expects the ACK of
// block 2 from 127.0.0.1:2000.
TEST(TftpTransferVerdict, EachDatagramIsJudgedByItsSenderAndItsBytes) {
  static TftpSession session;
  memset(&session, 0, sizeof session);
  fill_tftp_session(&session, INVALID_SOCKET, 0, kLoopback, 69, kLoopback, 2000,
                    "/orva1.bin", 5000);
  session.block_counter = 2;
  const int kWhole = -2;
  struct Case {
    const char* what;
    std::string bytes;
    int length;  // kWhole: the bytes' length
    uint32_t address;
    uint16_t port;
    TransferVerdict verdict;
  } cases[] = {
      {"nothing waiting", "", -1, 0, 0, VerdictNothing},
      {"empty datagram", "", 0, kLoopback, 2000, VerdictNothing},
      {"receive error", "", -1, kLoopback, 2000, VerdictNothing},
      {"the ACK expected", ack(2), kWhole, kLoopback, 2000, VerdictAckAccepted},
      {"the ACK with bytes after it", ack(2) + "xyz", kWhole, kLoopback, 2000,
       VerdictAckAccepted},
      {"the ACK before", ack(1), kWhole, kLoopback, 2000, VerdictAckStale},
      {"an ACK ahead", ack(3), kWhole, kLoopback, 2000, VerdictAckStale},
      {"the ACK from another port", ack(2), kWhole, kLoopback, 2001,
       VerdictForeign},
      {"the ACK from another address", ack(2), kWhole, kLoopback + 1, 2000,
       VerdictForeign},
      {"an ERROR from another port", be16(5) + be16(1) + "x", kWhole, kLoopback,
       2001, VerdictForeign},
      {"one byte", std::string(1, '\0'), kWhole, kLoopback, 2000, VerdictOther},
      {"two-byte ACK", be16(4), kWhole, kLoopback, 2000, VerdictOther},
      {"three-byte ACK", be16(4) + std::string(1, '\0'), kWhole, kLoopback, 2000,
       VerdictOther},
      {"ERROR with code and text", be16(5) + be16(2) + std::string("no\0", 3),
       kWhole, kLoopback, 2000, VerdictError},
      {"ERROR with its code only", be16(5) + be16(0), kWhole, kLoopback, 2000,
       VerdictError},
      {"ERROR cut in its code", be16(5) + std::string(1, '\0'), kWhole, kLoopback,
       2000, VerdictOther},
      {"a repeated read request", read_request("/orva1.bin"), kWhole, kLoopback,
       2000, VerdictOther},
      {"DATA", be16(3) + be16(2) + "abc", kWhole, kLoopback, 2000, VerdictOther},
      {"OACK", be16(6) + std::string("tsize\0" "1\0", 8), kWhole, kLoopback, 2000,
       VerdictOther},
      {"opcode 0", be16(0) + be16(2), kWhole, kLoopback, 2000, VerdictOther},
  };
  for (const Case& c : cases) {
    int length = c.length == kWhole ? (int)c.bytes.size() : c.length;
    EXPECT_EQ(c.verdict,
              judge_transfer_datagram(&session,
                                      (const unsigned char*)c.bytes.data(),
                                      length, c.address, c.port))
        << c.what;
  }
  // The 16-bit number on the wire is compared with the whole counter.
  session.block_counter = 0x10002;
  EXPECT_EQ(VerdictAckStale,
            judge_transfer_datagram(&session,
                                    (const unsigned char*)ack(2).data(), 4,
                                    kLoopback, 2000));
}

TEST(TftpTransferVerdict, ErrorTextIsCutAndMadePrintable) {
  struct Case {
    std::string packet;
    size_t text_size;
    unsigned code;
    const char* text;
  } cases[] = {
      {be16(5) + be16(1) + std::string("File not found\0", 15), 64, 1,
       "File not found"},
      {be16(5) + be16(0) + "no terminating NUL", 64, 0, "no terminating NUL"},
      {be16(5) + be16(4) + std::string("a\r\nb\0after", 10), 64, 4, "a??b"},
      {be16(5) + be16(7) + "\xff\x01z", 64, 7, "??z"},
      {be16(5) + be16(2) + "long text", 5, 2, "long"},
      {be16(5) + be16(3), 64, 3, ""},
  };
  for (const Case& c : cases) {
    uint16_t code = 99;
    char text[64];
    memset(text, 'X', sizeof text);
    read_error_packet((const unsigned char*)c.packet.data(),
                      (int)c.packet.size(), &code, text, c.text_size);
    EXPECT_EQ(c.code, code) << c.text;
    EXPECT_STREQ(c.text, text);
  }
}

// ---- the flash wait and the success dialog
// ------------------------------------

TEST(TftpFlashWait, CountsOnAcrossTheClockWrap) {
  set_device("127.0.0.1", kLoopback, "/orva1.bin");
  host_transcript_clear();
  // 10 s before the 32-bit millisecond clock wraps, 400 times real time:
  // the 50 s wait takes about an eighth of a second.
  const uint32_t start_ms = 0xffffffffu - 10000;
  host_clock_set(start_ms, 400.0);
  HWND dialog = open_uploading_dialog(1436);
  uint32_t before = timeGetTime();
  wait_for_flash(dialog);
  uint32_t after = timeGetTime();
  host_clock_set(0, 1.0);

  EXPECT_LT(after, before) << "the clock did not wrap during the wait";
  uint32_t ticks = (after >> 5) + (1u << 27) - (before >> 5);
  EXPECT_GE(ticks, 1562u) << "the wait ended early";
  EXPECT_EQ("Updating Firmware to ORVA@127.0.0.1", host_window_caption(dialog));
  int low, high, pos;
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
  EXPECT_EQ(0, low);
  EXPECT_EQ(1562, high);
  EXPECT_EQ(1562, pos);
  EXPECT_TRUE(IsWindow(dialog)) << "the dialog is finish_upgrade's to close";
  DestroyWindow(dialog);
}

void cancel_during_the_wait() {
  set_device("127.0.0.1", kLoopback, "/orva1.bin");
  HWND dialog = open_uploading_dialog(10);
  host_user_click(dialog, IDCANCEL);
  wait_for_flash(dialog);
  fprintf(stderr, "the wait ended without the abort\n");
  ExitProcess(0);
}

TEST(TftpFlashWaitProcess, CancelDuringTheWaitIsAUserAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cancel_during_the_wait(), testing::ExitedWithCode(2),
              "destroy 110.*message \"Upgrade Failed: User Abort\"");
}

struct SuccessView {
  std::string caption, text, version;
  INT_PTR result = -1;
};

SuccessView show_success(bool press_ok) {
  set_device("10.1.2.3", 0x0a010203, "/orva1.bin");
  snprintf(device_info.software_version, sizeof device_info.software_version,
           "%s", "2.0.0 (build 17)");
  SuccessView view;
  std::thread user([&view, press_ok] {
    HWND dialog = wait_for_dialog(IDD_SUCCESS);
    if (!dialog) return;
    view.caption = host_window_caption(dialog);
    view.text = host_control_text(dialog, IDC_SUCCESS_TEXT);
    view.version = host_control_text(dialog, IDC_SUCCESS_VERSION);
    if (press_ok)
      host_user_click(dialog, IDOK);
    else
      host_user_key_escape(dialog);
  });
  view.result =
      DialogBoxParamA(settings.instance, MAKEINTRESOURCEA(IDD_SUCCESS), nullptr,
                      success_dialog_proc, 0);
  user.join();
  return view;
}

TEST(TftpSuccessDialog, ShowsTheNewVersionAndEndsWithEitherButton) {
  struct Case {
    bool press_ok;
    INT_PTR result;
  } cases[] = {{true, 1}, {false, 0}};
  for (const Case& c : cases) {
    SuccessView view = show_success(c.press_ok);
    EXPECT_EQ("ORVA@10.1.2.3 Upgrade Successful!", view.caption);
    EXPECT_EQ(
        "Your ORVA has been successfully\r\nupgraded to the version shown\r\n"
        "below.",
        view.text);
    EXPECT_EQ("2.0.0 (build 17)", view.version);
    EXPECT_EQ(c.result, view.result);
  }
}

// ---- the whole serving stage in a child process
// ------------------------------

// A device that asks for the file and then never acknowledges: the
// transfer gives up, the full wait still runs, and the run fails without
// reading the status page.
void silent_device_after_the_request() {
  start_sockets();
  const uint32_t server = 0x7f000601, device = 0x7f000602;
  set_device("127.0.6.2", device, "/orvacafe.bin");
  static unsigned char image[3000];
  firmware.bytes = image;
  firmware.size = sizeof image;
  host_clock_set(0x7fffffff, 1000.0);
  uint16_t port = start_tftp_listener(server, nullptr);
  SOCKET s = open_udp(device);
  send_to(s, read_request("/orvacafe.bin"), server, port);
  Sleep(30000);
  fprintf(stderr, "the run did not end\n");
  ExitProcess(0);
}

TEST(TftpSessionProcess, SilentDeviceEndsInUploadIncomplete) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      silent_device_after_the_request(), testing::ExitedWithCode(1),
      "\\+\\+\\+\\+size 3000, 440, 6.*open 110.*Timeout for ack; upgrade "
      "failed.*caption 110 \"Updating Firmware to ORVA@127.0.6.2\".*"
      "destroy 110.*message \"Upgrade Failed: Firmware Upload Incomplete\" "
      "\"ORVA Firwmare Upgrade Error\"");
}

// A device that acknowledges every block but the last: after the give-up
// the run goes on to the flash wait and the status read (here refused, as
// nothing listens on the device's port 80), not to "Upload Incomplete".
void device_silent_after_the_last_block() {
  start_sockets();
  const uint32_t server = 0x7f000603, device = 0x7f000604;
  set_device("127.0.6.4", device, "/orvabeef.bin");
  static unsigned char image[1100];
  firmware.bytes = image;
  firmware.size = sizeof image;
  host_clock_set(0x7fffffff, 1000.0);
  uint16_t port = start_tftp_listener(server, nullptr);
  SOCKET s = open_udp(device);
  send_to(s, read_request("/orvabeef.bin"), server, port);
  // Bounded: the run ends the process long before.
  for (int n = 0; n < 30000; ++n) {
    Datagram d;
    if (!receive(s, &d, 1)) continue;
    unsigned block = opcode_of(d.bytes) == 6 ? 0 : block_of(d.bytes);
    if (opcode_of(d.bytes) == 3 && block == 3) continue;  // the last block
    if (opcode_of(d.bytes) == 6 || opcode_of(d.bytes) == 3)
      send_to(s, ack(block), server, port);
  }
  fprintf(stderr, "the run did not end\n");
  ExitProcess(0);
}

TEST(TftpSessionProcess, LostLastAckGoesOnToTheStatusRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      device_silent_after_the_last_block(), testing::ExitedWithCode(1),
      "Send block 3 \\(76\\).*Timeout for the last ack; every block sent.*"
      "caption 110 \"Updating Firmware to ORVA@127.0.6.4\".*destroy 110.*"
      "HTTP 7f000603:23456 to 7f000604:80");
}

}  // namespace
