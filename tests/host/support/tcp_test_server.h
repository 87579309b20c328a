// Small loopback TCP servers for the HTTP exchange tests, in a translation
// unit of their own on the BSD socket headers (the tests themselves see
// only the Winsock names of the platform layer). Addresses are host order.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What the server does on one accepted connection: read the request (up to
// its empty line, or until the client closes), then send `reply`
// (`length` bytes; the C text's length when length is 0) and close, or
// hold the connection open until the client closes it or the server stops.
// A split_at above 0 sends the reply in two pieces, the first split_at
// bytes, then after a short pause the rest, so that the client's reads
// see them apart.
struct ScriptedReply {
  const char* reply;
  size_t length;
  bool hold_open;
  size_t split_at;
};

struct TcpTestServer;

// Listens on address:port and serves one connection per reply, in order,
// on a thread of its own. Null when the port cannot be listened on.
TcpTestServer* tcp_server_start(uint32_t address, uint16_t port,
                                const ScriptedReply* replies, int count);
// The bytes the server read on connection `index` (NUL-terminated in out).
size_t tcp_server_request(TcpTestServer* server, int index, char* out,
                          size_t size);
// Connections accepted so far.
int tcp_server_connections(TcpTestServer* server);
// Waits (at most timeout_ms) until connection `index` has been sent its
// reply. Returns false on time-out.
bool tcp_server_wait_replied(TcpTestServer* server, int index, int timeout_ms);
// Whether the client closed connection `index` while the server held it.
bool tcp_server_client_closed(TcpTestServer* server, int index);
// The client's port on connection `index` (0 when there is none).
uint16_t tcp_server_peer_port(TcpTestServer* server, int index);
// Stops the server (closing any held connection) and frees it.
void tcp_server_stop(TcpTestServer* server);

// Binds `count` TCP sockets to address:first_port upward (16-bit wrap), so
// that those ports are taken; returns how many were bound.
int tcp_hold_ports(uint32_t address, uint16_t first_port, int count);
// Closes every socket tcp_hold_ports bound.
void tcp_release_ports(void);

// Lowers this process's open-file limit to its lowest free descriptor, so
// that the next socket() fails. For death tests, whose child it ends with.
void block_new_descriptors(void);
