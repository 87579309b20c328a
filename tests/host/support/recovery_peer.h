// Test support for the recovery exchange, on the BSD socket headers in a
// translation unit of their own (the tests see only the Winsock names):
// a stand-in device joined to 234.4.8.10:4810 that answers on a script,
// run inside the private network namespace of network_namespace.h.
// Addresses are host order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tests/host/support/network_namespace.h"

// ---- the stand-in device -----------------------------------------------------

// One datagram the device sends when request `after_request` (1-based) has
// arrived: `delay_ms` later, `length` bytes of `bytes` (or of `fill` when
// bytes is null), to the request's sender on port 4811 or to the group.
struct PeerDatagram {
  int after_request;
  int delay_ms;
  int length;
  unsigned char fill;
  const unsigned char* bytes;
  bool to_group;
};

struct RecoveryPeer;

// Binds 0.0.0.0:4810, joins 234.4.8.10 on 127.0.0.1 and serves the plan
// (copied, at most 16 datagrams) on a thread of its own, for at most 60 s.
// Null when the socket cannot be set up.
RecoveryPeer* recovery_peer_start(const PeerDatagram* plan, int count);

// Requests received so far.
int recovery_peer_requests(RecoveryPeer* peer);
// Waits (bounded) until at least `count` requests have arrived.
bool recovery_peer_wait_requests(RecoveryPeer* peer, int count, int timeout_ms);
// Request `index` (0-based): its bytes as upper-case hex, its length, its
// sender.
std::string recovery_peer_request_hex(RecoveryPeer* peer, int index);
int recovery_peer_request_length(RecoveryPeer* peer, int index);
uint32_t recovery_peer_sender(RecoveryPeer* peer, int index, uint16_t* port);
// Sends `length` bytes of `fill` to address:port at once. True when sent.
bool recovery_peer_send(RecoveryPeer* peer, uint32_t address, uint16_t port,
                        int length, unsigned char fill);
// Stops the thread and frees the peer.
void recovery_peer_stop(RecoveryPeer* peer);

// ---- descriptors ----------------------------------------------------------------

// Opens /dev/null until the process runs out of descriptors; returns how
// many were opened. release_descriptors closes them again.
int exhaust_descriptors(void);
void release_descriptors(void);

// Upper-case hex of bytes, for reports and expectations.
std::string hex_of(const unsigned char* bytes, size_t length);
