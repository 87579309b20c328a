// Windows Sockets 1.1 for the host build, on the BSD calls of bsd_net.h:
// a SOCKET is the descriptor, failures set a per-thread Winsock error code,
// a datagram longer than the buffer is an error (WSAEMSGSIZE) as on
// Windows, and a UDP socket bound to a unicast address and joined to a
// group also receives the group's datagrams, as it does under Windows and
// Wine. A Linux socket bound to a unicast address never sees datagrams
// addressed to a group, so the join opens a companion socket bound to
// group:port and joined on the asked interface; recvfrom, recv and
// wait_readable read the socket first and then its companions.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/platform/host/bsd_net.h"
#include "app/platform/host/host_control.h"
#include "app/platform/host/process_internal.h"
#include "app/platform/platform.h"

namespace {

const int kIpProtocolTcp = 6;
const int kIpProtocolUdp = 17;
const int kSockaddrInSize = 16;

thread_local int last_error = 0;

int fail(int negative_code) {
  last_error = -negative_code;
  return SOCKET_ERROR;
}

// The descriptor behind a SOCKET, or -1 for a value that cannot be one.
int descriptor(SOCKET s) {
  if (s == INVALID_SOCKET || s > 0x7fffffff) return -1;
  return (int)s;
}

// The entry of a per-socket table that belongs to s; 0 finds a free slot
// (sockets are never below 3).
template <typename Entry, size_t Count>
Entry* find_entry(Entry (&table)[Count], SOCKET s) {
  for (Entry& entry : table) {
    if (entry.socket == s) return &entry;
  }
  return nullptr;
}

// The entry of s, or else a free one; null when the table is full.
template <typename Entry, size_t Count>
Entry* claim_entry(Entry (&table)[Count], SOCKET s) {
  Entry* entry = find_entry(table, s);
  return entry ? entry : find_entry(table, 0);
}

// ---- companion sockets of group joins ----
// Written by the thread that joins or closes a socket; read by whichever
// thread reads it. The lock covers the table only, never a blocking call.
enum { kMaxJoinedSockets = 64, kMaxGroupsPerSocket = 4 };
struct JoinedSocket {
  SOCKET socket;  // 0: free slot
  int count;
  uint32_t groups[kMaxGroupsPerSocket];
  int companions[kMaxGroupsPerSocket];
};
std::mutex joined_lock;
JoinedSocket joined[kMaxJoinedSockets];

// The socket's descriptor followed by its companions'; returns the count.
int socket_descriptors(SOCKET s, int* fds, int capacity) {
  fds[0] = descriptor(s);
  int count = 1;
  std::lock_guard<std::mutex> hold(joined_lock);
  const JoinedSocket* entry = find_entry(joined, s);
  if (entry) {
    for (int i = 0; i < entry->count && count < capacity; i++) {
      fds[count++] = entry->companions[i];
    }
  }
  return count;
}

void forget_companions(SOCKET s) {
  std::lock_guard<std::mutex> hold(joined_lock);
  JoinedSocket* entry = find_entry(joined, s);
  if (!entry) return;
  for (int i = 0; i < entry->count; i++) bsd_close(entry->companions[i]);
  memset(entry, 0, sizeof *entry);
}

int join_with_companion(SOCKET s, uint16_t port, uint32_t group,
                        uint32_t interface_address) {
  if ((group & 0xf0000000u) != 0xe0000000u) return -kWinsockInvalid;
  std::lock_guard<std::mutex> hold(joined_lock);
  JoinedSocket* entry = find_entry(joined, s);
  if (entry) {
    for (int i = 0; i < entry->count; i++) {
      if (entry->groups[i] == group) return -WSAEADDRINUSE;
    }
    if (entry->count == kMaxGroupsPerSocket) return -kWinsockNoBuffers;
  } else {
    entry = find_entry(joined, 0);
    if (!entry) return -kWinsockNoBuffers;
  }
  int companion = bsd_socket(kBsdDatagram);
  if (companion < 0) return companion;
  int result = bsd_set_nonblocking(companion, 1);
  if (result == 0) result = bsd_bind(companion, group, port);
  if (result == 0) result = bsd_join_group(companion, group, interface_address);
  if (result != 0) {
    bsd_close(companion);
    return result;
  }
  entry->socket = s;
  entry->groups[entry->count] = group;
  entry->companions[entry->count] = companion;
  entry->count++;
  return 0;
}

// ---- socket addresses ----
uint32_t read_be32(const unsigned char* bytes) {
  return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) |
         ((uint32_t)bytes[2] << 8) | (uint32_t)bytes[3];
}

int read_address(const struct sockaddr* address, int length, uint32_t* host,
                 uint16_t* port) {
  if (address == nullptr || length < kSockaddrInSize) return -kWinsockFault;
  struct sockaddr_in ipv4;
  memcpy(&ipv4, address, sizeof ipv4);
  if (ipv4.sin_family != AF_INET) return -kWinsockFamilyNotSupported;
  *host = ntohl(ipv4.sin_addr.s_addr);
  *port = ntohs(ipv4.sin_port);
  return 0;
}

void write_address(struct sockaddr* out, uint32_t host, uint16_t port) {
  struct sockaddr_in ipv4;
  memset(&ipv4, 0, sizeof ipv4);
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  ipv4.sin_addr.s_addr = htonl(host);
  memcpy(out, &ipv4, sizeof ipv4);
}

// ---- receive time limits (SO_RCVTIMEO) ----
// Kept here rather than in the system's socket option, which Linux counts
// in scheduler ticks of several milliseconds: a limit of 1 ms must end
// after about 1 ms, as the wait of wait_readable does. 0: no limit.
enum { kMaxTimedSockets = 64 };
struct TimedSocket {
  SOCKET socket;  // 0: free slot
  int milliseconds;
};
std::mutex timed_lock;
TimedSocket timed[kMaxTimedSockets];

int receive_limit(SOCKET s) {
  std::lock_guard<std::mutex> hold(timed_lock);
  const TimedSocket* entry = find_entry(timed, s);
  return entry ? entry->milliseconds : 0;
}

int set_receive_limit(SOCKET s, int milliseconds) {
  std::lock_guard<std::mutex> hold(timed_lock);
  if (milliseconds == 0) {
    if (TimedSocket* entry = find_entry(timed, s)) *entry = TimedSocket{};
    return 0;
  }
  TimedSocket* entry = claim_entry(timed, s);
  if (!entry) return -kWinsockNoBuffers;
  *entry = TimedSocket{s, milliseconds};
  return 0;
}

void forget_receive_limit(SOCKET s) { set_receive_limit(s, 0); }

std::atomic<bool> receive_limits_refused{false};

const uint64_t kReceiveSpinMicroseconds = 100;

// One datagram from the socket or a companion; result as bsd_recvfrom's.
// A blocking socket with a receive time limit gives WSAETIMEDOUT when
// nothing came within it.
int receive_one(SOCKET s, char* buffer, int length, int flags, uint32_t* host,
                uint16_t* port, int* has_sender) {
  int fds[1 + kMaxGroupsPerSocket];
  int count = socket_descriptors(s, fds, 1 + kMaxGroupsPerSocket);
  if (fds[0] < 0) return -WSAENOTSOCK;
  int limit = receive_limit(s);
  if (count == 1 && limit == 0) {
    return bsd_recvfrom(fds[0], buffer, length, flags, 0, host, port,
                        has_sender);
  }
  int nonblocking = bsd_is_nonblocking(fds[0]);
  if (nonblocking < 0) return nonblocking;
  uint64_t start = monotonic_microseconds();
  uint64_t deadline = start + (uint64_t)limit * 1000;
  for (;;) {
    for (int i = 0; i < count; i++) {
      int got = bsd_recvfrom(fds[i], buffer, length, flags, 1, host, port,
                             has_sender);
      if (got != -WSAEWOULDBLOCK) return got;
    }
    if (nonblocking) return -WSAEWOULDBLOCK;
    uint64_t now = monotonic_microseconds();
    if (limit > 0 && now >= deadline) return -WSAETIMEDOUT;
    // The answer of a peer on this machine is usually a few tens of
    // microseconds away, less than a wake from sleep costs: look again for
    // a moment first, as an adaptive lock spins, offering the processor to
    // that peer between looks.
    if (now - start < kReceiveSpinMicroseconds) {
      std::this_thread::yield();
      continue;
    }
    int wait = limit > 0 ? (int)((deadline - now + 999) / 1000) : -1;
    int ready = bsd_wait_readable(fds, count, wait);
    if (ready < 0) return ready;
  }
}

// ---- host names ----
enum { kMaxHostAddresses = 32, kHostNameSize = 256 };

std::mutex local_lock;
bool local_configured = false;
int local_count = 0;
uint32_t local_addresses[kMaxHostAddresses];

// Like Winsock's, the record gethostbyname returns is static to the thread
// and overwritten by its next call.
struct HostRecord {
  struct hostent entry;
  char name[kHostNameSize];
  char* aliases[1];
  char* address_list[kMaxHostAddresses + 1];
  unsigned char bytes[kMaxHostAddresses][4];
};
thread_local HostRecord host_record;

// Host names compare without regard to case (strcasecmp: the host player
// never sets a locale, so ASCII only).
bool same_name(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

struct hostent* fill_host_record(const char* name, const uint32_t* addresses,
                                 int count) {
  HostRecord* record = &host_record;
  memset(record, 0, sizeof *record);
  snprintf(record->name, sizeof record->name, "%s", name);
  for (int i = 0; i < count; i++) {
    record->bytes[i][0] = (unsigned char)(addresses[i] >> 24);
    record->bytes[i][1] = (unsigned char)(addresses[i] >> 16);
    record->bytes[i][2] = (unsigned char)(addresses[i] >> 8);
    record->bytes[i][3] = (unsigned char)addresses[i];
    record->address_list[i] = (char*)record->bytes[i];
  }
  record->address_list[count] = nullptr;
  record->aliases[0] = nullptr;
  record->entry.h_name = record->name;
  record->entry.h_aliases = record->aliases;
  record->entry.h_addrtype = AF_INET;
  record->entry.h_length = 4;
  record->entry.h_addr_list = record->address_list;
  return &record->entry;
}

}  // namespace

// ---- start-up and errors ----
int WSAStartup(WORD version, LPWSADATA data) {
  const char* refuse = getenv("ORVA_HOST_WSASTARTUP_FAIL");
  if (refuse && refuse[0] != '\0' && strcmp(refuse, "0") != 0) {
    return kWinsockSystemNotReady;
  }
  if (data == nullptr) return kWinsockFault;
  int major = version & 0xff;
  int minor = (version >> 8) & 0xff;
  if (major < 1 || (major == 1 && minor < 1))
    return kWinsockVersionNotSupported;
  memset(data, 0, sizeof *data);
  data->wVersion =
      (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version;
  data->wHighVersion = MAKEWORD(2, 2);
  snprintf(data->szDescription, sizeof data->szDescription,
           "ORVA host sockets");
  snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  return 0;
}

int WSAGetLastError(void) { return last_error; }

// ---- sockets ----
SOCKET socket(int family, int type, int protocol) {
  if (family != AF_INET) {
    fail(-kWinsockFamilyNotSupported);
    return INVALID_SOCKET;
  }
  int kind;
  if (type == SOCK_STREAM && (protocol == 0 || protocol == kIpProtocolTcp)) {
    kind = kBsdStream;
  } else if (type == SOCK_DGRAM &&
             (protocol == 0 || protocol == kIpProtocolUdp)) {
    kind = kBsdDatagram;
  } else {
    fail(type == SOCK_STREAM || type == SOCK_DGRAM
             ? -kWinsockProtocolNotSupported
             : -kWinsockSocketTypeNotSupported);
    return INVALID_SOCKET;
  }
  int fd = bsd_socket(kind);
  if (fd < 0) {
    fail(fd);
    return INVALID_SOCKET;
  }
  // Scenarios check which runs open sockets at all.
  host_transcript_line("socket %s", kind == kBsdStream ? "tcp" : "udp");
  return (SOCKET)fd;
}

// The interface that carries the address, when it is not a loopback one:
// false for 0.0.0.0, a loopback interface or an address no interface has.
static bool card_of_address(uint32_t address, char name[16]) {
  if (address == 0) return false;
  enum { kMaxInterfaces = 64 };
  BsdInterface interfaces[kMaxInterfaces];
  int count = bsd_interfaces(interfaces, kMaxInterfaces);
  for (int i = 0; i < count && i < kMaxInterfaces; i++) {
    if (interfaces[i].address != address) continue;
    if (interfaces[i].loopback) return false;
    memcpy(name, interfaces[i].name, 16);
    return true;
  }
  return false;
}

int bind(SOCKET s, const struct sockaddr* address, int length) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  uint32_t host;
  uint16_t port;
  int result = read_address(address, length, &host, &port);
  if (result == 0) result = bsd_bind(fd, host, port);
  // A UDP socket bound to a network card's address sends through that card
  // only, whatever the routes say, as under Windows and Wine: a datagram
  // for a device on another card's network does not reach it. (Linux would
  // route it by destination.) Best effort: without the right to bind to a
  // device the socket keeps the system's routing.
  char card[16];
  if (result == 0 && bsd_socket_kind(fd) == kBsdDatagram &&
      card_of_address(host, card))
    bsd_bind_to_device(fd, card);
  return result == 0 ? 0 : fail(result);
}

static std::atomic<HostConnectHook> connect_hook{nullptr};

void host_set_connect_hook(HostConnectHook hook) { connect_hook.store(hook); }

int connect(SOCKET s, const struct sockaddr* address, int length) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  uint32_t host;
  uint16_t port;
  int result = read_address(address, length, &host, &port);
  if (HostConnectHook hook = connect_hook.load()) hook();
  if (result == 0) result = bsd_connect(fd, host, port);
  return result == 0 ? 0 : fail(result);
}

int send(SOCKET s, const char* bytes, int length, int flags) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  int sent = bsd_send(fd, bytes, length, flags);
  return sent >= 0 ? sent : fail(sent);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  return recvfrom(s, buffer, length, flags, nullptr, nullptr);
}

int sendto(SOCKET s, const char* bytes, int length, int flags,
           const struct sockaddr* to, int to_length) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  uint32_t host = 0;
  uint16_t port = 0;
  if (to != nullptr) {
    int result = read_address(to, to_length, &host, &port);
    if (result != 0) return fail(result);
  }
  int sent = bsd_sendto(fd, bytes, length, flags, host, port);
  return sent >= 0 ? sent : fail(sent);
}

// The socket and its companions looked at for a datagram or byte to read
// for up to timeout_ms (-1: no limit): above 0 when readable, 0 when not,
// a negated Winsock code on error.
static int poll_socket(SOCKET s, int timeout_ms) {
  int fds[1 + kMaxGroupsPerSocket];
  int count = socket_descriptors(s, fds, 1 + kMaxGroupsPerSocket);
  if (fds[0] < 0) return -WSAENOTSOCK;
  return bsd_wait_readable(fds, count, timeout_ms);
}

// ---- readiness announced to a window (WSAAsyncSelect) ----
// FD_READ only, the one event the wizard asks for. As on Windows, a socket
// is announced once, and again only after the next receive. The lock
// covers the table only; announcements are posted outside it.
namespace {
enum { kMaxAnnouncedSockets = 16 };
struct AnnouncedSocket {
  SOCKET socket;  // 0: free slot
  HWND window;
  UINT message;
  bool pending;  // announced, not yet received from
};
std::mutex announced_lock;
AnnouncedSocket announced[kMaxAnnouncedSockets];

}  // namespace

static void rearm_announcement(SOCKET s) {
  std::lock_guard<std::mutex> hold(announced_lock);
  AnnouncedSocket* entry = find_entry(announced, s);
  if (entry) entry->pending = false;
}

static void forget_announcement(SOCKET s) {
  std::lock_guard<std::mutex> hold(announced_lock);
  AnnouncedSocket* entry = find_entry(announced, s);
  if (entry) *entry = AnnouncedSocket{};
}

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  if ((events & ~(long)FD_READ) != 0 || (events != 0 && window == nullptr))
    return fail(-kWinsockInvalid);
  std::lock_guard<std::mutex> hold(announced_lock);
  if (events == 0) {
    if (AnnouncedSocket* entry = find_entry(announced, s))
      *entry = AnnouncedSocket{};
    return 0;
  }
  AnnouncedSocket* entry = claim_entry(announced, s);
  if (!entry) return fail(-kWinsockNoBuffers);
  // Windows makes an announced socket non-blocking.
  int result = bsd_set_nonblocking(fd, true);
  if (result != 0) return fail(result);
  *entry = AnnouncedSocket{s, window, message, false};
  return 0;
}

int host_announce_readable_sockets(bool (*accepts)(HWND window)) {
  AnnouncedSocket due[kMaxAnnouncedSockets];
  int count = 0;
  {
    std::lock_guard<std::mutex> hold(announced_lock);
    for (AnnouncedSocket& entry : announced) {
      if (entry.socket == 0 || entry.pending || !accepts(entry.window))
        continue;
      if (poll_socket(entry.socket, 0) <= 0) continue;
      entry.pending = true;
      due[count++] = entry;
    }
  }
  for (int i = 0; i < count; ++i)
    PostMessageA(due[i].window, due[i].message, (WPARAM)due[i].socket, FD_READ);
  return count;
}

void host_refuse_receive_limits(bool refused) {
  receive_limits_refused.store(refused);
}

static std::atomic<HostReceiveHook> receive_hook{nullptr};

void host_set_receive_hook(HostReceiveHook hook) { receive_hook.store(hook); }

int recvfrom(SOCKET s, char* buffer, int length, int flags,
             struct sockaddr* from, int* from_length) {
  if (HostReceiveHook hook = receive_hook.load()) hook();
  if (descriptor(s) < 0) return fail(-WSAENOTSOCK);
  if (from != nullptr &&
      (from_length == nullptr || *from_length < kSockaddrInSize)) {
    return fail(-kWinsockFault);
  }
  uint32_t host = 0;
  uint16_t port = 0;
  int has_sender = 0;
  int got = receive_one(s, buffer, length, flags, &host, &port, &has_sender);
  rearm_announcement(s);
  if (got < 0) return fail(got);
  if (from != nullptr && has_sender) {
    write_address(from, host, port);
    *from_length = kSockaddrInSize;
  }
  // Windows: a datagram cut to fit the buffer is consumed and reported as
  // WSAEMSGSIZE.
  if (got > length) return fail(-WSAEMSGSIZE);
  return got;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  if (command != FIONBIO) return fail(-kWinsockInvalid);
  if (argument == nullptr) return fail(-kWinsockFault);
  int result = bsd_set_nonblocking(fd, *argument != 0);
  return result == 0 ? 0 : fail(result);
}

// ORVA_HOST_GROUP_JOIN_FAIL=N: the N-th group join of the process (from 1)
// fails as when the system has no room for another membership, so that a
// scenario can play a join that fails.
static bool group_join_refused(void) {
  static std::atomic<int> joins{0};
  int this_join = ++joins;
  const char* refused = getenv("ORVA_HOST_GROUP_JOIN_FAIL");
  return refused && strtol(refused, nullptr, 10) == this_join;
}

int setsockopt(SOCKET s, int level, int option, const char* value, int length) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  if (level == SOL_SOCKET && option == SO_RCVTIMEO) {
    if (receive_limits_refused.load()) return fail(-kWinsockNoProtocolOption);
    // A DWORD of milliseconds; 0 waits without limit.
    if (value == nullptr || length < 4) return fail(-kWinsockFault);
    DWORD milliseconds;
    memcpy(&milliseconds, value, sizeof milliseconds);
    int result = set_receive_limit(
        s, milliseconds > 0x7fffffffu ? 0x7fffffff : (int)milliseconds);
    return result == 0 ? 0 : fail(result);
  }
  if (level != IPPROTO_IP || option != IP_ADD_MEMBERSHIP) {
    return fail(-kWinsockNoProtocolOption);
  }
  if (group_join_refused()) return fail(-kWinsockNoBuffers);
  if (value == nullptr || length < 8) return fail(-kWinsockFault);
  uint32_t group = read_be32((const unsigned char*)value);
  uint32_t interface_address = read_be32((const unsigned char*)value + 4);
  int kind = bsd_socket_kind(fd);
  if (kind < 0) return fail(kind);
  uint32_t bound = 0;
  uint16_t port = 0;
  if (kind == kBsdDatagram) {
    int result = bsd_local_name(fd, &bound, &port);
    if (result != 0) return fail(result);
  }
  int result;
  if (bound != 0 && port != 0) {
    result = join_with_companion(s, port, group, interface_address);
  } else {
    // Bound to any address (or not yet bound): the socket itself receives.
    result = bsd_join_group(fd, group, interface_address);
  }
  return result == 0 ? 0 : fail(result);
}

int getsockname(SOCKET s, struct sockaddr* address, int* length) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  if (address == nullptr || length == nullptr || *length < kSockaddrInSize) {
    return fail(-kWinsockFault);
  }
  uint32_t host;
  uint16_t port;
  int result = bsd_local_name(fd, &host, &port);
  if (result != 0) return fail(result);
  // Windows: a socket that was never bound has no name.
  if (host == 0 && port == 0) return fail(-kWinsockInvalid);
  write_address(address, host, port);
  *length = kSockaddrInSize;
  return 0;
}

int shutdown(SOCKET s, int how) {
  int fds[1 + kMaxGroupsPerSocket];
  int count = socket_descriptors(s, fds, 1 + kMaxGroupsPerSocket);
  if (fds[0] < 0) return fail(-WSAENOTSOCK);
  int result = bsd_shutdown(fds[0], how);
  if (result != 0) return fail(result);
  for (int i = 1; i < count; i++) bsd_shutdown(fds[i], how);
  return 0;
}

int closesocket(SOCKET s) {
  int fd = descriptor(s);
  if (fd < 0) return fail(-WSAENOTSOCK);
  int kind = bsd_socket_kind(fd);
  if (kind < 0) return fail(kind);
  // Forget the companions and the announcement before the descriptor can
  // be reused.
  forget_companions(s);
  forget_announcement(s);
  forget_receive_limit(s);
  int result = bsd_close(fd);
  return result == 0 ? 0 : fail(result);
}

int wait_readable(SOCKET s, DWORD milliseconds) {
  int timeout = milliseconds == INFINITE     ? -1
                : milliseconds > 0x7fffffffu ? 0x7fffffff
                                             : (int)milliseconds;
  int ready = poll_socket(s, timeout);
  // A look that finds nothing offers the processor, as a readiness check
  // through the wineserver does (the caller waits for the server's answer).
  // A poll of no time does not: a caller that looks again and again would
  // hold back the peer it waits for where both share one processor.
  if (ready == 0 && timeout == 0) std::this_thread::yield();
  return ready >= 0 ? ready : fail(ready);
}

// ---- byte order, written on bytes so that it holds on any host ----
u_long htonl(u_long value) {
  unsigned char bytes[4] = {(unsigned char)(value >> 24),
                            (unsigned char)(value >> 16),
                            (unsigned char)(value >> 8), (unsigned char)value};
  u_long result;
  memcpy(&result, bytes, sizeof result);
  return result;
}

u_long ntohl(u_long value) {
  unsigned char bytes[4];
  memcpy(bytes, &value, sizeof bytes);
  return read_be32(bytes);
}

u_short htons(u_short value) {
  unsigned char bytes[2] = {(unsigned char)(value >> 8), (unsigned char)value};
  u_short result;
  memcpy(&result, bytes, sizeof result);
  return result;
}

u_short ntohs(u_short value) {
  unsigned char bytes[2];
  memcpy(bytes, &value, sizeof bytes);
  return (u_short)((bytes[0] << 8) | bytes[1]);
}

unsigned long inet_addr(const char* text) {
  uint32_t address;
  if (!bsd_parse_ipv4(text, &address)) return INADDR_NONE;
  return htonl(address);
}

// ---- host names ----
void host_set_local_addresses(const uint32_t* addresses, int count) {
  if (addresses == nullptr || count < 0) count = 0;
  if (count > kMaxHostAddresses) count = kMaxHostAddresses;
  std::lock_guard<std::mutex> hold(local_lock);
  for (int i = 0; i < count; i++) local_addresses[i] = addresses[i];
  local_count = count;
  local_configured = true;
}

int gethostname(char* name, int length) {
  if (name == nullptr || length <= 0) return fail(-kWinsockFault);
  int result = bsd_host_name(name, (size_t)length);
  return result == 0 ? 0 : fail(result);
}

struct hostent* gethostbyname(const char* name) {
  char own[kHostNameSize];
  if (bsd_host_name(own, sizeof own) != 0) own[0] = '\0';
  // Winsock resolves a null or empty name as the machine's own.
  if (name == nullptr || name[0] == '\0') name = own;
  uint32_t addresses[kMaxHostAddresses];
  int count = -1;
  {
    std::lock_guard<std::mutex> hold(local_lock);
    if (local_configured && own[0] != '\0' && same_name(name, own)) {
      count = local_count;
      memcpy(addresses, local_addresses, sizeof(uint32_t) * (size_t)count);
    }
  }
  if (count == 0) {
    fail(-kWinsockHostNotFound);
    return nullptr;
  }
  if (count > 0) return fill_host_record(name, addresses, count);
  char canonical[kHostNameSize];
  count = bsd_resolve_ipv4(name, addresses, kMaxHostAddresses, canonical,
                           sizeof canonical);
  if (count < 0) {
    fail(count);
    return nullptr;
  }
  return fill_host_record(canonical, addresses, count);
}
