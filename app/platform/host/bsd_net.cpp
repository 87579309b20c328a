// BSD socket calls behind the host's Winsock layer: IPv4 only, descriptors
// as sockets, errno turned into Winsock codes. See bsd_net.h.
#include "app/platform/host/bsd_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// One pair of the table below. Lookup stops at the first match, so names that share a number, as
// EWOULDBLOCK and EAGAIN do on Linux, must carry the same code.
struct ErrnoCode {
  int errno_value;
  int winsock_code;
};

// The Winsock codes are the BSD error numbers plus 10000, so the mapping is
// by name, not by number (Linux numbers them differently).
// A table, three pairs a line:
// clang-format off
const ErrnoCode kErrnoCodes[] = {
    {EINTR, 10004},        {EBADF, 10038},         {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},        {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},        {EWOULDBLOCK, 10035},
    {EAGAIN, 10035},       {EINPROGRESS, 10035},   {EALREADY, 10037},
    {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},  {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045}, {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},     {ENETUNREACH, 10051},   {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054},    {EPIPE, 10054},
    {ENOBUFS, 10055},      {ENOMEM, 10055},        {EISCONN, 10056},
    {ENOTCONN, 10057},     {ESHUTDOWN, 10058},     {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},  {ELOOP, 10062},
    {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},     {EHOSTUNREACH, 10065},
    {EPROTO, 10045},
    // A group join with no interface to join on (no multicast route, or no
    // interface owns the address): the address is not available.
    {ENODEV, 10049},
};
// clang-format on

int failure(int errno_value) { return -bsd_winsock_code(errno_value); }

// Winsock's MSG_OOB (1), MSG_PEEK (2) and MSG_DONTROUTE (4) to the system's.
int system_flags(int flags) {
  // Any bit above the lowest three is refused. The result is either a flag word of 0 or more or a
  // negated code, so callers need to test only its sign.
  if (flags & ~7) return -kWinsockOperationNotSupported;
  int result = 0;
  if (flags & 1) result |= MSG_OOB;
  if (flags & 2) result |= MSG_PEEK;
  if (flags & 4) result |= MSG_DONTROUTE;
  return result;
}

void fill_address(struct sockaddr_in* out, uint32_t address, uint16_t port) {
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  out->sin_addr.s_addr = htonl(address);
}

// The monotonic clock does not follow changes to the wall time, so a deadline built on it keeps
// its length. 5 s and 250000000 ns give 5250.
int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// An errno value outside the table becomes kWinsockSystemCallFailure. The result is therefore
// never 0, and failure() is always negative.
int bsd_winsock_code(int errno_value) {
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.errno_value == errno_value) return entry.winsock_code;
  }
  return kWinsockSystemCallFailure;
}

int bsd_socket(int kind) {
  int type;
  if (kind == kBsdStream) {
    type = SOCK_STREAM;
  } else if (kind == kBsdDatagram) {
    type = SOCK_DGRAM;
  } else {
    return -10044;  // WSAESOCKTNOSUPPORT
  }
  // SOCK_CLOEXEC sets the flag as the socket is made, so another thread's fork and exec cannot
  // inherit the descriptor in between.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  // Windows never hands out a small socket value such as 0; keep sockets
  // clear of the standard descriptors so that no caller's "none" of 0 or a
  // closed stdin can be mistaken for one.
  if (fd < 3) {
    // The copy lands on the lowest free descriptor from 3 up, with close-on-exec set again. errno
    // is saved because close may change it, and the low descriptor is closed whether or not the
    // copy succeeded.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    if (moved < 0) return failure(saved);
    fd = moved;
  }
  return fd;
}

// Also serves as the test that a descriptor is a socket at all. A closed descriptor, an ordinary
// file and a socket of some third type all end as -kWinsockNotSocket.
int bsd_socket_kind(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    return errno == EBADF ? -kWinsockNotSocket : failure(errno);
  }
  if (type == SOCK_STREAM) return kBsdStream;
  if (type == SOCK_DGRAM) return kBsdDatagram;
  return -kWinsockNotSocket;
}

int bsd_close(int fd) {
  int kind = bsd_socket_kind(fd);
  if (kind < 0) return kind;  // never close a descriptor that is no socket
  // Linux releases the descriptor even when close reports EINTR.
  if (close(fd) != 0 && errno != EINTR) return failure(errno);
  return 0;
}

// Port 0 lets the system pick a free port, which bsd_local_name can then read back.
int bsd_bind(int fd, uint32_t address, uint16_t port) {
  struct sockaddr_in name;
  fill_address(&name, address, port);
  if (bind(fd, (struct sockaddr*)&name, sizeof name) != 0) {
    return failure(errno);
  }
  return 0;
}

int bsd_connect(int fd, uint32_t address, uint16_t port) {
  struct sockaddr_in peer;
  fill_address(&peer, address, port);
  if (connect(fd, (struct sockaddr*)&peer, sizeof peer) == 0) return 0;
  if (errno != EINTR) return failure(errno);
  // Interrupted: the connection goes on; wait for its outcome.
  struct pollfd entry = {fd, POLLOUT, 0};
  // The socket turns writable when the attempt ends, whether well or badly, so SO_ERROR must be
  // read afterwards to learn which. Calling connect again would not wait: it reports the attempt
  // as already under way.
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return failure(errno);
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return failure(errno);
  }
  return error == 0 ? 0 : failure(error);
}

// *address and *port are written only on success, so a caller's earlier values survive a failure.
int bsd_local_name(int fd, uint32_t* address, uint16_t* port) {
  struct sockaddr_in name;
  memset(&name, 0, sizeof name);
  socklen_t length = sizeof name;
  if (getsockname(fd, (struct sockaddr*)&name, &length) != 0) {
    return failure(errno);
  }
  if (name.sin_family != AF_INET) return -kWinsockInvalid;
  *address = ntohl(name.sin_addr.s_addr);
  *port = ntohs(name.sin_port);
  return 0;
}

int bsd_set_nonblocking(int fd, int on) {
  int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return errno == EBADF ? -kWinsockNotSocket : failure(errno);
  // Only O_NONBLOCK is changed in the mode just read; writing a fresh value would drop the
  // descriptor's other status flags.
  mode = on ? (mode | O_NONBLOCK) : (mode & ~O_NONBLOCK);
  if (fcntl(fd, F_SETFL, mode) != 0) return failure(errno);
  return 0;
}

int bsd_is_nonblocking(int fd) {
  int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return errno == EBADF ? -kWinsockNotSocket : failure(errno);
  return (mode & O_NONBLOCK) ? 1 : 0;
}

int bsd_shutdown(int fd, int how) {
  int system_how;
  if (how == 0) {
    system_how = SHUT_RD;
  } else if (how == 1) {
    system_how = SHUT_WR;
  } else if (how == 2) {
    system_how = SHUT_RDWR;
  } else {
    return -kWinsockInvalid;
  }
  if (shutdown(fd, system_how) == 0) return 0;
  // Saved at once, because bsd_socket_kind makes a system call of its own that may overwrite
  // errno.
  int saved = errno;
  // Linux marks an unconnected datagram socket shut down but still reports
  // ENOTCONN; Windows reports that only for connection-oriented sockets.
  if (saved == ENOTCONN && bsd_socket_kind(fd) == kBsdDatagram) return 0;
  return failure(saved);
}

// On a blocking socket each pass goes on where the last one stopped: of 1000 bytes, if the first
// call takes 600, the second offers the 400 from offset 600.
int bsd_send(int fd, const void* bytes, int length, int flags) {
  int system = system_flags(flags);
  if (system < 0) return system;
  if (length < 0 || (length > 0 && bytes == nullptr)) return -kWinsockFault;
  int nonblocking = bsd_is_nonblocking(fd);
  if (nonblocking < 0) return nonblocking;
  const unsigned char* next = (const unsigned char*)bytes;
  int done = 0;
  // The test stands at the end so that a length of 0 still reaches the system once and can report
  // an error.
  do {
    ssize_t sent =
        send(fd, next + done, (size_t)(length - done), system | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // Bytes already taken cannot be called back, so their count is returned in place of the
      // error.
      if (done > 0) return done;
      return failure(errno);
    }
    done += (int)sent;
  } while (!nonblocking && done < length);
  return done;
}

int bsd_sendto(int fd, const void* bytes, int length, int flags,
               uint32_t address, uint16_t port) {
  int system = system_flags(flags);
  if (system < 0) return system;
  if (length < 0 || (length > 0 && bytes == nullptr)) return -kWinsockFault;
  struct sockaddr_in peer;
  fill_address(&peer, address, port);
  const struct sockaddr* to = (const struct sockaddr*)&peer;
  socklen_t to_length = sizeof peer;
  // A null destination makes the system use the connected peer. Both values must be 0; a port
  // without an address is passed on as given.
  if (address == 0 && port == 0) {
    to = nullptr;
    to_length = 0;
  }
  // A datagram goes out whole or not at all, so there is no loop over short writes as in bsd_send;
  // only an interrupted call is repeated.
  for (;;) {
    ssize_t sent =
        sendto(fd, bytes, (size_t)length, system | MSG_NOSIGNAL, to, to_length);
    if (sent >= 0) return (int)sent;
    if (errno != EINTR) return failure(errno);
  }
}

// *has_sender is cleared before the first check, so it is 0 after every failure. *address and
// *port hold something new only when it is 1.
int bsd_recvfrom(int fd, void* buffer, int length, int flags, int dont_wait,
                 uint32_t* address, uint16_t* port, int* has_sender) {
  *has_sender = 0;
  int system = system_flags(flags);
  if (system < 0) return system;
  if (length < 0 || (length > 0 && buffer == nullptr)) return -kWinsockFault;
  int kind = bsd_socket_kind(fd);
  if (kind < 0) return kind;
  // MSG_DONTWAIT covers this one call and leaves the socket's own mode as it was.
  if (dont_wait) system |= MSG_DONTWAIT;
  // MSG_TRUNC makes a datagram socket report the datagram's real length;
  // on a stream socket it would throw bytes away instead.
  if (kind == kBsdDatagram) system |= MSG_TRUNC;
  struct sockaddr_in sender;
  for (;;) {
    memset(&sender, 0, sizeof sender);
    // recvfrom overwrites the length with the size of the name it stored, so it is set afresh for
    // each attempt.
    socklen_t sender_length = sizeof sender;
    ssize_t got = recvfrom(fd, buffer, (size_t)length, system,
                           (struct sockaddr*)&sender, &sender_length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    // A stream socket may give no sender name, which the short length shows; the outputs are then
    // left alone.
    if (sender_length >= sizeof sender && sender.sin_family == AF_INET) {
      *address = ntohl(sender.sin_addr.s_addr);
      *port = ntohs(sender.sin_port);
      *has_sender = 1;
    }
    return got > INT_MAX ? INT_MAX : (int)got;
  }
}

// The membership belongs to the socket: the system drops it when the socket is closed.
int bsd_join_group(int fd, uint32_t group, uint32_t interface_address) {
  struct ip_mreq membership;
  memset(&membership, 0, sizeof membership);
  membership.imr_multiaddr.s_addr = htonl(group);
  membership.imr_interface.s_addr = htonl(interface_address);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                 sizeof membership) != 0) {
    return failure(errno);
  }
  return 0;
}

int bsd_wait_readable(const int* fds, int count, int timeout_ms) {
  enum { kMaxWaitSockets = 8 };
  if (count < 1 || count > kMaxWaitSockets) return -kWinsockInvalid;
  struct pollfd entries[kMaxWaitSockets];
  for (int i = 0; i < count; i++) {
    entries[i].fd = fds[i];
    entries[i].events = POLLIN;
    entries[i].revents = 0;
  }
  // The end is fixed once, so interruptions do not lengthen the wait: with 500 ms allowed and a
  // signal after 200, the next poll gets 300. Without a limit the deadline is not used.
  int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      int64_t left = deadline - monotonic_ms();
      wait = left > 0 ? (int)left : 0;
    }
    int ready = poll(entries, (nfds_t)count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    for (int i = 0; i < count; i++) {
      // poll counts a closed descriptor as ready, so this must be looked for before ready is
      // returned as success.
      if (entries[i].revents & POLLNVAL) return -kWinsockNotSocket;
    }
    // An error or hang-up is readable too: the read reports it.
    return ready;
  }
}

int bsd_host_name(char* out, size_t size) {
  char name[HOST_NAME_MAX + 1];
  if (gethostname(name, sizeof name) != 0) return failure(errno);
  // gethostname need not terminate a name it had to cut.
  name[sizeof name - 1] = '\0';
  size_t length = strlen(name);
  // An equal length is refused too, since the terminator needs a byte: an 8-character name needs a
  // size of 9. Nothing is written to out on failure.
  if (size == 0 || length >= size) return -kWinsockFault;
  memcpy(out, name, length + 1);
  return 0;
}

int bsd_resolve_ipv4(const char* name, uint32_t* addresses, int capacity,
                     char* canonical, size_t canonical_size) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* found = nullptr;
  int status = getaddrinfo(name, nullptr, &hints, &found);
  if (status != 0) {
    // getaddrinfo has status codes of its own; only EAI_SYSTEM means that errno holds the cause.
    switch (status) {
      case EAI_NONAME:
        return -kWinsockHostNotFound;
      case EAI_AGAIN:
        return -kWinsockTryAgain;
      case EAI_NODATA:
      case EAI_ADDRFAMILY:
        return -kWinsockNoData;
      case EAI_MEMORY:
        return -kWinsockNoBuffers;
      case EAI_SYSTEM:
        return failure(errno);
      default:
        return -kWinsockNoRecovery;
    }
  }
  // The resolver puts the canonical name in the first entry; without one, the name asked for is
  // used. A size of 0 skips this, so canonical may then be null.
  if (canonical_size > 0) {
    const char* text = found->ai_canonname ? found->ai_canonname : name;
    snprintf(canonical, canonical_size, "%s", text);
  }
  int count = 0;
  // Skipped entries do not count towards capacity. A longer list is cut without an error.
  for (struct addrinfo* entry = found; entry && count < capacity;
       entry = entry->ai_next) {
    if (entry->ai_family != AF_INET ||
        entry->ai_addrlen < sizeof(struct sockaddr_in)) {
      continue;
    }
    const struct sockaddr_in* address =
        (const struct sockaddr_in*)entry->ai_addr;
    addresses[count++] = ntohl(address->sin_addr.s_addr);
  }
  // Freed only now, because the addresses and the canonical name were read out of this list.
  freeaddrinfo(found);
  return count > 0 ? count : -kWinsockNoData;
}

int bsd_parse_ipv4(const char* text, uint32_t* address) {
  struct in_addr parsed;
  if (text == nullptr || inet_aton(text, &parsed) == 0) return 0;
  *address = ntohl(parsed.s_addr);
  return 1;
}

namespace {

// Adds the entry unless the table is full; counts it either way.
void add_interface(BsdInterface* out, int capacity, int* count,
                   const struct ifaddrs* entry, uint32_t address,
                   uint32_t mask) {
  if (*count < capacity) {
    BsdInterface* slot = &out[*count];
    memset(slot, 0, sizeof *slot);
    snprintf(slot->name, sizeof slot->name, "%s", entry->ifa_name);
    slot->index = (int)if_nametoindex(entry->ifa_name);
    slot->loopback = (entry->ifa_flags & IFF_LOOPBACK) ? 1 : 0;
    slot->address = address;
    slot->mask = mask;
  }
  ++*count;
}

bool has_ipv4(const struct ifaddrs* list, const char* name) {
  for (const struct ifaddrs* e = list; e; e = e->ifa_next)
    if (e->ifa_addr && e->ifa_addr->sa_family == AF_INET &&
        strcmp(e->ifa_name, name) == 0)
      return true;
  return false;
}

uint32_t ipv4_of(const struct sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return 0;
  return ntohl(((const struct sockaddr_in*)address)->sin_addr.s_addr);
}

}  // namespace

int bsd_interfaces(BsdInterface* out, int capacity) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return failure(errno);
  int count = 0;
  // Each interface once as a link (AF_PACKET), and once per IPv4 address;
  // a link without any IPv4 address stands for itself.
  for (const struct ifaddrs* e = list; e; e = e->ifa_next) {
    if (e->ifa_addr == nullptr) continue;
    if (e->ifa_addr->sa_family == AF_INET) {
      add_interface(out, capacity, &count, e, ipv4_of(e->ifa_addr),
                    ipv4_of(e->ifa_netmask));
    } else if (e->ifa_addr->sa_family == AF_PACKET &&
               !has_ipv4(list, e->ifa_name)) {
      add_interface(out, capacity, &count, e, 0, 0);
    }
  }
  freeifaddrs(list);
  return count;
}

int bsd_bind_to_device(int fd, const char* name) {
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                 (socklen_t)strlen(name)) != 0)
    return failure(errno);
  return 0;
}
