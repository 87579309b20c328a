// Tests of the host platform's Winsock layer: the behaviour the wizard
// relies on, against the kernel's sockets and a Python peer (datagrams,
// binds, readiness announced to a window, the group join in a network
// namespace of the test's own, streams), and start-up, addresses and host
// names.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/random.h"
#include "resources/resource.h"
#include "tests/host/support/network_namespace.h"
#include "tests/host/support/test_support.h"

namespace {

const uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

struct sockaddr_in ipv4(uint32_t host, uint16_t port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

uint32_t dotted(int a, int b, int c, int d) {
  return ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) |
         (uint32_t)d;
}

// A socket of `type` bound to host:port (port 0: any free one).
SOCKET bound_socket(int type, uint32_t host, uint16_t port) {
  SOCKET s = socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return s;
  struct sockaddr_in address = ipv4(host, port);
  if (bind(s, (struct sockaddr*)&address, sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

int send_datagram(SOCKET from, uint32_t host, uint16_t port, const void* bytes,
                  int length) {
  struct sockaddr_in to = ipv4(host, port);
  return sendto(from, (const char*)bytes, length, 0, (struct sockaddr*)&to,
                sizeof to);
}

// ---- datagrams ------------------------------------------------------------

TEST(Datagrams, NonBlockingRecvfromWithNothingPending) {
  start_sockets();
  SOCKET s = bound_socket(SOCK_DGRAM, kLoopback, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(s, FIONBIO, &on));
  char buffer[100];
  struct sockaddr_in from;
  int from_length = sizeof from;
  EXPECT_LE(recvfrom(s, buffer, sizeof buffer, 0, (struct sockaddr*)&from,
                     &from_length),
            0);
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  EXPECT_EQ(0, wait_readable(s, 20));
  EXPECT_EQ(0, closesocket(s));
}

// A blocking socket with a receive time limit: an empty wait ends with
// WSAETIMEDOUT after no less than the limit, a datagram ends it at once,
// and a limit of 0 waits again without one.
TEST(Datagrams, BlockingRecvfromEndsAtItsTimeLimit) {
  start_sockets();
  SOCKET s = bound_socket(SOCK_DGRAM, kLoopback, 0);
  SOCKET peer = bound_socket(SOCK_DGRAM, kLoopback, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  ASSERT_NE(INVALID_SOCKET, peer);
  DWORD limit = 30;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit,
                          sizeof limit));
  char buffer[16];
  uint64_t start = monotonic_microseconds();
  EXPECT_EQ(SOCKET_ERROR, recvfrom(s, buffer, sizeof buffer, 0, nullptr,
                                   nullptr));
  EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError());
  uint64_t waited = monotonic_microseconds() - start;
  EXPECT_GE(waited, 30000u);
  EXPECT_LT(waited, 10000000u) << "the limit ends the wait";

  ASSERT_EQ(2, send_datagram(peer, kLoopback, port_of(s), "a1", 2));
  EXPECT_EQ(2, recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr));

  // Without a limit the receive waits for the datagram sent meanwhile.
  limit = 0;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit,
                          sizeof limit));
  std::thread later([&] {
    Sleep(60);
    send_datagram(peer, kLoopback, port_of(s), "b2", 2);
  });
  EXPECT_EQ(2, recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr));
  later.join();
  EXPECT_EQ(0, memcmp(buffer, "b2", 2));
  closesocket(s);
  closesocket(peer);
}

// Datagrams of each size are queued first, then read in order into a
// 100-byte buffer: one too long is an error and is consumed all the same.
TEST(Datagrams, LongerThanTheBufferIsAnErrorAndConsumed) {
  struct Case {
    int size;
    int result;
    int error;
  };
  const Case cases[] = {
      {99, 99, 0},
      {100, 100, 0},
      {101, SOCKET_ERROR, WSAEMSGSIZE},
      {1000, SOCKET_ERROR, WSAEMSGSIZE},
      {0, 0, 0},
      {100, 100, 0},
  };
  start_sockets();
  SOCKET receiver = bound_socket(SOCK_DGRAM, kLoopback, 0);
  SOCKET sender = bound_socket(SOCK_DGRAM, kLoopback, 0);
  ASSERT_NE(INVALID_SOCKET, receiver);
  ASSERT_NE(INVALID_SOCKET, sender);
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(receiver, FIONBIO, &on));
  unsigned char datagram[1000];
  for (const Case& c : cases) {
    for (int i = 0; i < c.size; i++) datagram[i] = (unsigned char)(i + c.size);
    ASSERT_EQ(c.size, send_datagram(sender, kLoopback, port_of(receiver),
                                    datagram, c.size));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_GT(wait_readable(receiver, 5000), 0);
    unsigned char buffer[100];
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    int from_length = sizeof from;
    int got = recvfrom(receiver, (char*)buffer, sizeof buffer, 0,
                       (struct sockaddr*)&from, &from_length);
    EXPECT_EQ(c.result, got);
    if (got == SOCKET_ERROR) {
      EXPECT_EQ(c.error, WSAGetLastError());
    }
    int kept = c.size < 100 ? c.size : 100;
    for (int i = 0; i < kept; i++) {
      ASSERT_EQ((unsigned char)(i + c.size), buffer[i]) << "byte " << i;
    }
    EXPECT_EQ(kLoopback, ntohl(from.sin_addr.s_addr));
    EXPECT_EQ(port_of(sender), ntohs(from.sin_port));
  }
  char buffer[100];
  EXPECT_EQ(SOCKET_ERROR, recvfrom(receiver, buffer, sizeof buffer, 0,
                                   nullptr, nullptr));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  closesocket(sender);
  closesocket(receiver);
}

// Callers walk ports upwards until a bind succeeds, so a taken port must
// fail on that address (no address reuse) and the next free one succeed.
TEST(Bind, FailsWhileThePortIsTakenOnThatAddress) {
  start_sockets();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "UDP" : "TCP");
    SOCKET first = INVALID_SOCKET;
    uint16_t port = 0;
    // Find a taken port whose successor is free.
    for (int attempt = 0; attempt < 20 && first == INVALID_SOCKET; attempt++) {
      first = bound_socket(type, kLoopback, 0);
      ASSERT_NE(INVALID_SOCKET, first);
      port = port_of(first);
      SOCKET probe = bound_socket(type, kLoopback, (uint16_t)(port + 1));
      if (port != 0xffff && probe != INVALID_SOCKET) {
        closesocket(probe);
      } else {
        closesocket(first);
        first = INVALID_SOCKET;
      }
    }
    ASSERT_NE(INVALID_SOCKET, first);

    SOCKET second = socket(AF_INET, type, 0);
    ASSERT_NE(INVALID_SOCKET, second);
    struct sockaddr_in taken = ipv4(kLoopback, port);
    EXPECT_EQ(SOCKET_ERROR,
              bind(second, (struct sockaddr*)&taken, sizeof taken));
    EXPECT_EQ(WSAEADDRINUSE, WSAGetLastError());
    struct sockaddr_in next = ipv4(kLoopback, (uint16_t)(port + 1));
    EXPECT_EQ(0, bind(second, (struct sockaddr*)&next, sizeof next));
    EXPECT_EQ(port + 1, port_of(second));

    // The same port on another address is free.
    SOCKET elsewhere = bound_socket(type, dotted(127, 0, 0, 2), port);
    EXPECT_NE(INVALID_SOCKET, elsewhere);
    closesocket(elsewhere);
    closesocket(second);
    closesocket(first);
  }
}

TEST(Sockets, CallsOnWhatIsNoSocketFail) {
  start_sockets();
  // Descriptor 1 is standard output: not a socket, and must stay open.
  for (SOCKET s : {INVALID_SOCKET, (SOCKET)1}) {
    EXPECT_EQ(SOCKET_ERROR, closesocket(s));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  }
  EXPECT_EQ(INVALID_SOCKET, socket(AF_INET + 1, SOCK_DGRAM, 0));
  EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_DGRAM, 6));  // TCP on UDP
}

// ---- readiness announced to a window -------------------------------------

INT_PTR CALLBACK ignoring_proc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG;
}

// What the waiting dialog's loop relies on: the message wait ends on a
// datagram for an announced socket and on a posted message, and otherwise
// only at its time limit; a socket is announced once until it is read
// from, and no more once the announcement is cancelled.
TEST(Announced, DatagramsAndPostedMessagesEndTheMessageWait) {
  start_sockets();
  const UINT kReady = WM_APP + 1;
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_WAITING),
                                   nullptr, ignoring_proc, 0);
  ASSERT_NE(nullptr, dialog);
  SOCKET s = bound_socket(SOCK_DGRAM, kLoopback, 0);
  SOCKET peer = bound_socket(SOCK_DGRAM, kLoopback, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  ASSERT_NE(INVALID_SOCKET, peer);
  uint16_t port = port_of(s);
  ASSERT_EQ(0, WSAAsyncSelect(s, dialog, kReady, FD_READ));
  auto wait = [] {
    return MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  };
  auto wait_long = [] {
    return MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT);
  };
  char buffer[16];

  EXPECT_EQ((DWORD)WAIT_TIMEOUT, wait()) << "nothing arrived";
  ASSERT_EQ(2, send_datagram(peer, kLoopback, port, "a1", 2));
  ASSERT_EQ(2, send_datagram(peer, kLoopback, port, "b2", 2));
  EXPECT_EQ((DWORD)WAIT_OBJECT_0, wait_long()) << "a datagram ends the wait";
  MSG message;
  ASSERT_TRUE(PeekMessageA(&message, dialog, 0, 0, PM_REMOVE));
  EXPECT_EQ(kReady, message.message);
  EXPECT_EQ((WPARAM)s, message.wParam);
  EXPECT_EQ((LPARAM)FD_READ, message.lParam);
  EXPECT_EQ((DWORD)WAIT_TIMEOUT, wait()) << "announced again before a read";

  EXPECT_EQ(2, recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr));
  EXPECT_EQ((DWORD)WAIT_OBJECT_0, wait_long()) << "the second datagram";
  ASSERT_TRUE(PeekMessageA(&message, dialog, 0, 0, PM_REMOVE));
  EXPECT_EQ(kReady, message.message);
  EXPECT_EQ(2, recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr));
  EXPECT_EQ((DWORD)WAIT_TIMEOUT, wait()) << "nothing left to announce";

  ASSERT_TRUE(PostMessageA(dialog, WM_APP + 2, 0, 0));
  EXPECT_EQ((DWORD)WAIT_OBJECT_0, wait_long()) << "a posted message";
  ASSERT_TRUE(PeekMessageA(&message, dialog, 0, 0, PM_REMOVE));
  EXPECT_EQ((UINT)WM_APP + 2, message.message);

  ASSERT_EQ(0, WSAAsyncSelect(s, dialog, 0, 0));
  ASSERT_EQ(2, send_datagram(peer, kLoopback, port, "c3", 2));
  EXPECT_EQ((DWORD)WAIT_TIMEOUT, wait()) << "announcement cancelled";
  EXPECT_EQ(2, recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr))
      << "the socket stays non-blocking and readable";
  EXPECT_LE(recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr), 0);
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  closesocket(s);
  closesocket(peer);
  DestroyWindow(dialog);
}

// ---- the group join, inside a network namespace of the test's own -------

// In the namespace child: a failed check is reported and ends the child.
#define CHILD_CHECK(condition)                                               \
  do {                                                                       \
    if (!(condition)) {                                                      \
      namespace_report("failed", "line " + std::to_string(__LINE__) + ": " + \
                                     #condition + " (Winsock error " +       \
                                     std::to_string(WSAGetLastError()) + ")"); \
      namespace_exit(1);                                                     \
    }                                                                        \
  } while (0)

void check_datagram(SOCKET s, const char* text, uint32_t sender_host,
                    uint16_t sender_port) {
  CHILD_CHECK(wait_readable(s, 5000) > 0);
  char buffer[64];
  struct sockaddr_in from;
  int from_length = sizeof from;
  int got = recvfrom(s, buffer, sizeof buffer, 0, (struct sockaddr*)&from,
                     &from_length);
  CHILD_CHECK(got == (int)strlen(text));
  CHILD_CHECK(memcmp(buffer, text, strlen(text)) == 0);
  CHILD_CHECK(ntohl(from.sin_addr.s_addr) == sender_host);
  CHILD_CHECK(ntohs(from.sin_port) == sender_port);
}

SOCKET joined_socket(uint32_t local, uint16_t port, bool nonblocking) {
  SOCKET s = bound_socket(SOCK_DGRAM, local, port);
  CHILD_CHECK(s != INVALID_SOCKET);
  u_long on = 1;
  if (nonblocking) CHILD_CHECK(ioctlsocket(s, FIONBIO, &on) == 0);
  MulticastMembership membership = {(uint32_t)inet_addr("234.4.8.10"),
                                    htonl(local)};
  CHILD_CHECK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                         (const char*)&membership, sizeof membership) == 0);
  return s;
}

int group_receive_in_private_network(void*) {
  CHILD_CHECK(system("ip addr add 127.0.0.10/8 dev lo") == 0);
  WSADATA data;
  CHILD_CHECK(WSAStartup(MAKEWORD(2, 2), &data) == 0);
  const uint32_t pc = dotted(127, 0, 0, 10);
  const uint32_t device = dotted(127, 0, 0, 20);
  const uint32_t group = dotted(234, 4, 8, 10);

  SOCKET s = joined_socket(pc, 4811, true);
  SOCKET peer = bound_socket(SOCK_DGRAM, device, 4810);
  CHILD_CHECK(peer != INVALID_SOCKET);

  // A datagram to the group arrives, once, with its sender.
  CHILD_CHECK(send_datagram(peer, group, 4811, "to the group", 12) == 12);
  check_datagram(s, "to the group", device, 4810);
  char buffer[64];
  CHILD_CHECK(recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) ==
              SOCKET_ERROR);
  CHILD_CHECK(WSAGetLastError() == WSAEWOULDBLOCK);

  // Unicast to the bound address still arrives, and a reply leaves from it.
  CHILD_CHECK(send_datagram(peer, pc, 4811, "to the pc", 9) == 9);
  check_datagram(s, "to the pc", device, 4810);
  CHILD_CHECK(send_datagram(s, device, 4810, "reply", 5) == 5);
  check_datagram(peer, "reply", pc, 4811);

  // The port stays taken on that address; joining twice is refused.
  CHILD_CHECK(bound_socket(SOCK_DGRAM, pc, 4811) == INVALID_SOCKET);
  MulticastMembership again = {(uint32_t)inet_addr("234.4.8.10"), htonl(pc)};
  CHILD_CHECK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                         (const char*)&again, sizeof again) == SOCKET_ERROR);

  // A blocking socket takes a group datagram with a plain recvfrom.
  SOCKET blocking = joined_socket(pc, 69, false);
  CHILD_CHECK(send_datagram(peer, group, 69, "read request", 12) == 12);
  struct sockaddr_in from;
  int from_length = sizeof from;
  CHILD_CHECK(recvfrom(blocking, buffer, sizeof buffer, 0,
                       (struct sockaddr*)&from, &from_length) == 12);
  CHILD_CHECK(ntohl(from.sin_addr.s_addr) == device);
  // With a time limit it waits on the group too, and ends when nothing came.
  DWORD limit = 20;
  CHILD_CHECK(setsockopt(blocking, SOL_SOCKET, SO_RCVTIMEO,
                         (const char*)&limit, sizeof limit) == 0);
  CHILD_CHECK(recvfrom(blocking, buffer, sizeof buffer, 0, nullptr, nullptr) ==
              SOCKET_ERROR);
  CHILD_CHECK(WSAGetLastError() == WSAETIMEDOUT);
  CHILD_CHECK(send_datagram(peer, group, 69, "ack", 3) == 3);
  CHILD_CHECK(recvfrom(blocking, buffer, sizeof buffer, 0, nullptr, nullptr) ==
              3);

  // Shut down and closed, the address and port are free again.
  shutdown(s, SD_RECEIVE);
  CHILD_CHECK(closesocket(s) == 0);
  SOCKET rebound = bound_socket(SOCK_DGRAM, pc, 4811);
  CHILD_CHECK(rebound != INVALID_SOCKET);
  return 0;
}

TEST(GroupJoin, SocketBoundToUnicastAddressReceivesTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  NamespaceRun run;
  ASSERT_TRUE(run_in_network_namespace(group_receive_in_private_network,
                                       nullptr, true, 30000, &run))
      << "could not make a network namespace (ip from iproute2?)";
  EXPECT_EQ(0, run.exit_code) << run.report;
}

// ---- network cards: the adapter table and a socket bound to a card ----------

// Two cards as the scenario runner makes them (tests/netns.py): card1 with
// two addresses and nothing at its far end, card2 with the device at the
// far end of its wire, where the namespace accepts its own addresses.
const char kTwoCards[] =
    "ip link add card1 type veth peer name far1 && "
    "ip addr add 192.168.7.5/24 dev card1 && "
    "ip addr add 192.168.8.5/23 dev card1 && "
    "ip link add card2 type veth peer name far2 && "
    "ip addr add 10.1.0.5/24 dev card2 && ip addr add 10.1.0.20/32 dev far2 && "
    "ip link set far1 up && ip link set card1 up && "
    "ip link set far2 up && ip link set card2 up && "
    "sysctl -q -w net.ipv4.conf.card2.accept_local=1 "
    "net.ipv4.conf.far2.accept_local=1";

// What the adapter table says of each adapter: "NAME=ADDRESS/MASK ...".
std::string describe_adapters(const IP_ADAPTER_INFO* adapter) {
  std::string out;
  for (; adapter; adapter = adapter->Next) {
    out += std::string(out.empty() ? "" : "; ") + adapter->Description + "=";
    for (const IP_ADDR_STRING* a = &adapter->IpAddressList; a; a = a->Next)
      out += std::string(a == &adapter->IpAddressList ? "" : " ") +
             a->IpAddress.String + "/" + a->IpMask.String;
  }
  return out;
}

int adapters_in_private_network(void*) {
  // Only lo: no adapter at all.
  ULONG size = 0;
  CHILD_CHECK(GetAdaptersInfo(nullptr, &size) == ERROR_NO_DATA);
  CHILD_CHECK(GetAdaptersInfo(nullptr, nullptr) == ERROR_INVALID_PARAMETER);
  CHILD_CHECK(system(kTwoCards) == 0);

  // Too small a buffer is told the size it needs, and that size does.
  size = 0;
  CHILD_CHECK(GetAdaptersInfo(nullptr, &size) == ERROR_BUFFER_OVERFLOW);
  ULONG needed = size;
  std::vector<unsigned char> buffer(needed);
  size = needed - 1;
  CHILD_CHECK(GetAdaptersInfo((IP_ADAPTER_INFO*)buffer.data(), &size) ==
              ERROR_BUFFER_OVERFLOW);
  CHILD_CHECK(size == needed);
  CHILD_CHECK(GetAdaptersInfo((IP_ADAPTER_INFO*)buffer.data(), &size) ==
              ERROR_SUCCESS);
  namespace_report("adapters",
                   describe_adapters((const IP_ADAPTER_INFO*)buffer.data()));
  return 0;
}

TEST(NetworkCards, TheAdapterTableListsEachCardWithItsMasksButNotLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  NamespaceRun run;
  ASSERT_TRUE(run_in_network_namespace(adapters_in_private_network, nullptr,
                                       false, 30000, &run))
      << "could not make a network namespace (ip from iproute2?)";
  ASSERT_EQ(0, run.exit_code) << run.report;
  // In the order the interfaces were made; a far end without an address of
  // its own shows 0.0.0.0, as Windows shows an adapter without one.
  EXPECT_EQ("far1=0.0.0.0/0.0.0.0; card1=192.168.7.5/255.255.255.0 "
            "192.168.8.5/255.255.254.0; far2=10.1.0.20/255.255.255.255; "
            "card2=10.1.0.5/255.255.255.0",
            report_value(run.report, "adapters"));
}

// The device at the far end of card2: a Python peer (not our layer) that
// says which datagram reached it first, then answers both PC addresses.
const char kDeviceAtFarEnd[] = R"PY(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.1.0.20", 4810))
s.settimeout(10)
print("ready", flush=True)
data, sender = s.recvfrom(100)
print(data.decode(), sender[0], flush=True)
s.sendto(b"to card1", ("192.168.7.5", 4811))
s.sendto(b"to card2", ("10.1.0.5", 4811))
)PY";

int card_binding_in_private_network(void*) {
  CHILD_CHECK(system(kTwoCards) == 0);
  WSADATA data;
  CHILD_CHECK(WSAStartup(MAKEWORD(2, 2), &data) == 0);
  const uint32_t first_card = dotted(192, 168, 7, 5);
  const uint32_t second_card = dotted(10, 1, 0, 5);
  const uint32_t device = dotted(10, 1, 0, 20);
  SOCKET wrong = bound_socket(SOCK_DGRAM, first_card, 4811);
  SOCKET right = bound_socket(SOCK_DGRAM, second_card, 4811);
  CHILD_CHECK(wrong != INVALID_SOCKET && right != INVALID_SOCKET);
  std::string command = std::string("python3 -c '") + kDeviceAtFarEnd + "'";
  FILE* peer = popen(command.c_str(), "r");
  CHILD_CHECK(peer != nullptr);
  char line[64] = "";
  CHILD_CHECK(fgets(line, sizeof line, peer) && strcmp(line, "ready\n") == 0);
  // The first card's datagram leaves through the first card, whose wire
  // does not reach the device: what arrives first is the second card's.
  CHILD_CHECK(send_datagram(wrong, device, 4810, "from card1", 10) == 10);
  CHILD_CHECK(send_datagram(right, device, 4810, "from card2", 10) == 10);
  CHILD_CHECK(fgets(line, sizeof line, peer) != nullptr);
  namespace_report("first_at_device", std::string(line, strcspn(line, "\n")));
  // The device's answers reach the PC on either address.
  check_datagram(wrong, "to card1", device, 4810);
  check_datagram(right, "to card2", device, 4810);
  CHILD_CHECK(pclose(peer) == 0);
  return 0;
}

TEST(NetworkCards, ADatagramSocketBoundToACardSendsThroughThatCardOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  NamespaceRun run;
  ASSERT_TRUE(run_in_network_namespace(card_binding_in_private_network,
                                       nullptr, false, 30000, &run))
      << "could not make a network namespace (ip from iproute2?)";
  EXPECT_EQ(0, run.exit_code) << run.report;
  EXPECT_EQ("from card2 10.1.0.5", report_value(run.report, "first_at_device"));
}

// ---- TCP against a Python peer -----------------------------------------

const char* const kPeerScript = R"PY(
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
s.settimeout(10)
c, _ = s.accept()
c.settimeout(10)
data = b""
while not data.endswith(b"\r\n\r\n") and len(data) < 4096:
    d = c.recv(4096)
    if not d:
        break
    data += d
c.sendall(b"got %d" % len(data))
c.close()
)PY";

TEST(Stream, ExchangeWithAPeerThenClosed) {
  start_sockets();
  std::string command = std::string("python3 -c '") + kPeerScript + "'";
  FILE* peer = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, peer);
  char line[32] = {0};
  ASSERT_NE(nullptr, fgets(line, sizeof line, peer));
  uint16_t port = (uint16_t)strtoul(line, nullptr, 10);
  ASSERT_NE(0, port);

  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  struct sockaddr_in address = ipv4(kLoopback, port);
  ASSERT_EQ(0, connect(s, (struct sockaddr*)&address, sizeof address));
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ((int)strlen(request), send(s, request, (int)strlen(request), 0));
  std::string reply;
  char buffer[16];
  int got = 1;
  for (int i = 0; i < 100 && got > 0; i++) {
    got = recv(s, buffer, sizeof buffer, 0);
    if (got > 0) reply.append(buffer, (size_t)got);
  }
  EXPECT_EQ(0, got) << "the peer's close reads as 0";
  EXPECT_EQ("got 18", reply);
  shutdown(s, SD_BOTH);
  EXPECT_EQ(0, closesocket(s));
  EXPECT_EQ(0, pclose(peer));
}

TEST(Stream, ConnectToAPortWithoutListenerIsRefused) {
  start_sockets();
  SOCKET idle = bound_socket(SOCK_STREAM, kLoopback, 0);  // bound, not listening
  ASSERT_NE(INVALID_SOCKET, idle);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = ipv4(kLoopback, port_of(idle));
  EXPECT_EQ(SOCKET_ERROR, connect(s, (struct sockaddr*)&address,
                                  sizeof address));
  EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
  closesocket(s);
  closesocket(idle);
}

// ---- start-up, addresses, names ----------------------------------------

TEST(Startup, WSAStartupFailsOnlyWhenAsked) {
  struct Case {
    const char* fail_variable;  // null: unset
    int result;
  };
  const Case cases[] = {{nullptr, 0}, {"1", 10091}, {"0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_variable ? c.fail_variable : "(unset)");
    if (c.fail_variable) {
      setenv("ORVA_HOST_WSASTARTUP_FAIL", c.fail_variable, 1);
    } else {
      unsetenv("ORVA_HOST_WSASTARTUP_FAIL");
    }
    WSADATA data;
    EXPECT_EQ(c.result, WSAStartup(MAKEWORD(2, 2), &data));
  }
  unsetenv("ORVA_HOST_WSASTARTUP_FAIL");
}

TEST(Addresses, InetAddrAndByteOrder) {
  struct Case {
    const char* text;
    bool valid;
    unsigned char bytes[4];  // network order, as in memory
  };
  const Case cases[] = {
      {"234.4.8.10", true, {234, 4, 8, 10}},
      {"127.0.0.10", true, {127, 0, 0, 10}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"", false, {0}},
      {"1.2.3.256", false, {0}},
      {"device", false, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u_long address = (u_long)inet_addr(c.text);
    if (c.valid) {
      EXPECT_EQ(0, memcmp(&address, c.bytes, 4));
    } else {
      EXPECT_EQ((u_long)INADDR_NONE, address);
    }
  }
  u_long long_value = htonl(0x01020304);
  u_short short_value = htons(0x0102);
  const unsigned char long_bytes[4] = {1, 2, 3, 4};
  const unsigned char short_bytes[2] = {1, 2};
  EXPECT_EQ(0, memcmp(&long_value, long_bytes, 4));
  EXPECT_EQ(0, memcmp(&short_value, short_bytes, 2));
  EXPECT_EQ(0x01020304u, ntohl(long_value));
  EXPECT_EQ(0x0102, ntohs(short_value));
}

TEST(HostNames, OwnNameResolvesToTheConfiguredAddresses) {
  const unsigned char all[9][4] = {
      {192, 168, 1, 20}, {10, 0, 0, 1},  {127, 0, 0, 10},
      {172, 16, 5, 4},   {10, 9, 8, 7},  {192, 0, 2, 1},
      {198, 51, 100, 2}, {203, 0, 113, 3}, {127, 0, 0, 1},
  };
  start_sockets();
  char name[128];
  ASSERT_EQ(0, gethostname(name, 127));
  for (int count : {0, 2, 9}) {
    SCOPED_TRACE(count);
    uint32_t addresses[9];
    for (int i = 0; i < count; i++) {
      addresses[i] = dotted(all[i][0], all[i][1], all[i][2], all[i][3]);
    }
    host_set_local_addresses(addresses, count);
    struct hostent* host = gethostbyname(name);
    if (count == 0) {
      EXPECT_EQ(nullptr, host);
      continue;
    }
    ASSERT_NE(nullptr, host);
    EXPECT_EQ(AF_INET, host->h_addrtype);
    EXPECT_EQ(4, host->h_length);
    for (int i = 0; i < count; i++) {
      ASSERT_NE(nullptr, host->h_addr_list[i]);
      EXPECT_EQ(0, memcmp(host->h_addr_list[i], all[i], 4)) << "entry " << i;
    }
    EXPECT_EQ(nullptr, host->h_addr_list[count]);
  }
  // Other names go to the system resolver (numeric: no network traffic).
  struct hostent* other = gethostbyname("127.0.0.7");
  ASSERT_NE(nullptr, other);
  const unsigned char expected[4] = {127, 0, 0, 7};
  ASSERT_NE(nullptr, other->h_addr_list[0]);
  EXPECT_EQ(0, memcmp(other->h_addr_list[0], expected, 4));
  EXPECT_EQ(nullptr, other->h_addr_list[1]);
}

TEST(HostNames, GethostnameRefusesABufferTooSmall) {
  char name[128];
  ASSERT_EQ(0, gethostname(name, 127));
  int length = (int)strlen(name);
  EXPECT_EQ(SOCKET_ERROR, gethostname(name, length));  // no room for the zero
  EXPECT_EQ(0, gethostname(name, length + 1));
}

}  // namespace
