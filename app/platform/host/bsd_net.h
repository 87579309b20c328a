// The BSD socket calls that the host's Winsock layer (winsock.cpp) is built
// on. This header and bsd_net.cpp are the only places that see the system's
// socket headers; host_api.h declares the Winsock names of the same things,
// so the two never meet in one translation unit. Everything here speaks in
// plain types: a socket is its file descriptor, addresses and ports are in
// host byte order, and a failure is returned as the negated Winsock error
// code (for example -10048 for an address in use).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { kBsdStream = 1, kBsdDatagram = 2 };

// The Winsock error codes both sides of the layer name (WSAEFAULT and so
// on, with their Windows values); the few the product itself tests are
// declared by their Windows names in host_api.h.
enum {
  kWinsockFault = 10014,                   // WSAEFAULT
  kWinsockInvalid = 10022,                 // WSAEINVAL
  kWinsockNotSocket = 10038,               // WSAENOTSOCK
  kWinsockNoProtocolOption = 10042,        // WSAENOPROTOOPT
  kWinsockProtocolNotSupported = 10043,    // WSAEPROTONOSUPPORT
  kWinsockSocketTypeNotSupported = 10044,  // WSAESOCKTNOSUPPORT
  kWinsockOperationNotSupported = 10045,   // WSAEOPNOTSUPP
  kWinsockFamilyNotSupported = 10047,      // WSAEAFNOSUPPORT
  kWinsockNoBuffers = 10055,               // WSAENOBUFS
  kWinsockSystemNotReady = 10091,          // WSASYSNOTREADY
  kWinsockVersionNotSupported = 10092,     // WSAVERNOTSUPPORTED
  kWinsockSystemCallFailure = 10107,       // WSASYSCALLFAILURE
  kWinsockHostNotFound = 11001,            // WSAHOST_NOT_FOUND
  kWinsockTryAgain = 11002,                // WSATRY_AGAIN
  kWinsockNoRecovery = 11003,              // WSANO_RECOVERY
  kWinsockNoData = 11004,                  // WSANO_DATA
};

// The Winsock code for an errno value (10035 for EWOULDBLOCK, ...).
int bsd_winsock_code(int errno_value);

// A new IPv4 socket, close-on-exec, never on descriptors 0 to 2: its
// descriptor, or a negative code.
int bsd_socket(int kind);
// kBsdStream or kBsdDatagram, or a negative code (-10038 for a descriptor
// that is not a socket).
int bsd_socket_kind(int fd);
int bsd_close(int fd);

int bsd_bind(int fd, uint32_t address, uint16_t port);
// Blocks with the system's own time-out unless the socket is non-blocking.
int bsd_connect(int fd, uint32_t address, uint16_t port);
// The socket's own address; an unbound socket gives 0.0.0.0:0.
int bsd_local_name(int fd, uint32_t* address, uint16_t* port);

int bsd_set_nonblocking(int fd, int on);
// 1 when the socket is non-blocking, 0 when not, or a negative code.
int bsd_is_nonblocking(int fd);
// how: 0 receiving, 1 sending, 2 both directions.
int bsd_shutdown(int fd, int how);

// Winsock flag bits accepted by the transfer calls below: 1 out-of-band,
// 2 peek, 4 do not route. Other bits give -10045 (operation not supported).
//
// Sends the whole buffer on a blocking socket (looping over short writes),
// what one call takes on a non-blocking one; never raises SIGPIPE.
int bsd_send(int fd, const void* bytes, int length, int flags);
// address/port 0 with a connected socket sends to its peer.
int bsd_sendto(int fd, const void* bytes, int length, int flags,
               uint32_t address, uint16_t port);

// One datagram (or bytes, on a stream socket) into buffer. Returns the
// datagram's full length, which is above `length` when it did not fit: it
// is then cut to `length` and taken off the socket all the same. The sender
// goes into *address/*port and *has_sender becomes 1 when the system names
// one. dont_wait: return -10035 at once when nothing is pending, whatever
// the socket's mode.
int bsd_recvfrom(int fd, void* buffer, int length, int flags, int dont_wait,
                 uint32_t* address, uint16_t* port, int* has_sender);

// Joins `group` on the interface that owns `interface_address` (0: the
// system's choice).
int bsd_join_group(int fd, uint32_t group, uint32_t interface_address);

// Waits for any of fds to become readable, up to timeout_ms (below 0: no
// limit). Returns above 0 when one is readable, 0 on time-out, or a
// negative code.
int bsd_wait_readable(const int* fds, int count, int timeout_ms);

// The machine's host name, zero-terminated: 0, or -10014 when it does not
// fit in size bytes.
int bsd_host_name(char* out, size_t size);
// The IPv4 addresses of `name` from the system resolver, in its order, at
// most `capacity`, and its canonical name (cut to fit). Returns the count,
// or the negated Winsock resolver code (11001 not found, 11002 try again,
// 11003 no recovery, 11004 no IPv4 data).
int bsd_resolve_ipv4(const char* name, uint32_t* addresses, int capacity,
                     char* canonical, size_t canonical_size);
// One network interface with one of its IPv4 addresses (address and mask
// 0 for an interface that has none).
struct BsdInterface {
  char name[16];     // the system's name, e.g. "eth0"
  int index;         // the system's interface index, from 1
  int loopback;      // 1 for a loopback interface
  uint32_t address;  // host order
  uint32_t mask;     // host order
};
// The machine's interfaces in the system's order, one entry per IPv4
// address and one for each interface without any; at most `capacity` are
// written. Returns how many there are (more than capacity when they did
// not fit), or a negative code.
int bsd_interfaces(BsdInterface* out, int capacity);
// Sends and receives only through the interface of that name
// (SO_BINDTODEVICE): 0, or a negative code.
int bsd_bind_to_device(int fd, const char* name);

// Dotted IPv4 text in the BSD forms ("a.b.c.d", "a.b.c", "a.b", "a", each
// part decimal, octal or hexadecimal): 1 and *address, or 0 for a bad text.
int bsd_parse_ipv4(const char* text, uint32_t* address);
