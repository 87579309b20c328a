// The recovery tests' stand-in device, on BSD sockets.
// Every wait is bounded in count and time; traffic stays on the private
// namespace's lo.
#include "tests/host/support/recovery_peer.h"

#include "tests/host/support/bsd_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const uint32_t kGroup = 0xEA04080A;       // 234.4.8.10
const uint32_t kPeerInterface = 0x7F000001;  // 127.0.0.1
const uint16_t kDevicePort = 4810;
const uint16_t kPcPort = 4811;
const int kPeerLifetimeMs = 60000;
const int kMaxPlan = 16;
const int kMaxRequests = 32;
const int kMaxDatagram = 512;

std::vector<int> held_descriptors;

}  // namespace

// ---- the stand-in device ------------------------------------------------------

struct RecoveryPeer {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex lock;  // covers everything below
  PeerDatagram plan[kMaxPlan];
  std::vector<unsigned char> payloads[kMaxPlan];
  long long due_ms[kMaxPlan];  // 0: not triggered; -1: sent
  int plan_count = 0;
  int requests = 0;
  unsigned char request_bytes[kMaxRequests][kMaxDatagram];
  int request_lengths[kMaxRequests];
  uint32_t request_senders[kMaxRequests];
  uint16_t request_ports[kMaxRequests];
};

namespace {

void send_planned(RecoveryPeer* peer, int index) {
  const PeerDatagram& d = peer->plan[index];
  int k = d.after_request - 1;
  sockaddr_in to = d.to_group
                       ? peer_address(kGroup, kPcPort)
                       : peer_address(peer->request_senders[k], kPcPort);
  sendto(peer->fd, peer->payloads[index].data(), peer->payloads[index].size(),
         0, (const sockaddr*)&to, sizeof to);
}

void peer_loop(RecoveryPeer* peer) {
  long long end = peer_now_ms() + kPeerLifetimeMs;
  while (!peer->stop && peer_now_ms() < end) {
    {
      std::lock_guard<std::mutex> hold(peer->lock);
      long long now = peer_now_ms();
      for (int i = 0; i < peer->plan_count; i++) {
        if (peer->due_ms[i] > 0 && peer->due_ms[i] <= now) {
          send_planned(peer, i);
          peer->due_ms[i] = -1;
        }
      }
    }
    pollfd p = {peer->fd, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    unsigned char buffer[kMaxDatagram];
    sockaddr_in from;
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(peer->fd, buffer, sizeof buffer, MSG_DONTWAIT,
                         (sockaddr*)&from, &from_length);
    if (n < 0) continue;
    std::lock_guard<std::mutex> hold(peer->lock);
    if (peer->requests >= kMaxRequests) continue;
    int k = peer->requests++;
    memcpy(peer->request_bytes[k], buffer, (size_t)n);
    peer->request_lengths[k] = (int)n;
    peer->request_senders[k] = ntohl(from.sin_addr.s_addr);
    peer->request_ports[k] = ntohs(from.sin_port);
    long long now = peer_now_ms();
    for (int i = 0; i < peer->plan_count; i++) {
      if (peer->plan[i].after_request == k + 1 && peer->due_ms[i] == 0) {
        peer->due_ms[i] = now + (peer->plan[i].delay_ms > 0 ? peer->plan[i].delay_ms : 0);
        if (peer->due_ms[i] <= 0) peer->due_ms[i] = 1;
      }
    }
  }
}

}  // namespace

RecoveryPeer* recovery_peer_start(const PeerDatagram* plan, int count) {
  if (count < 0 || count > kMaxPlan) return nullptr;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return nullptr;
  sockaddr_in local = peer_address(0, kDevicePort);
  ip_mreq membership;
  membership.imr_multiaddr.s_addr = htonl(kGroup);
  membership.imr_interface.s_addr = htonl(kPeerInterface);
  if (bind(fd, (const sockaddr*)&local, sizeof local) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                 sizeof membership) != 0) {
    close(fd);
    return nullptr;
  }
  RecoveryPeer* peer = new RecoveryPeer;
  peer->fd = fd;
  peer->plan_count = count;
  for (int i = 0; i < count; i++) {
    peer->plan[i] = plan[i];
    peer->due_ms[i] = 0;
    int length = plan[i].length;
    if (length < 0) length = 0;
    if (length > kMaxDatagram) length = kMaxDatagram;
    peer->payloads[i].assign((size_t)length, plan[i].fill);
    if (plan[i].bytes) memcpy(peer->payloads[i].data(), plan[i].bytes, (size_t)length);
  }
  peer->thread = std::thread(peer_loop, peer);
  return peer;
}

int recovery_peer_requests(RecoveryPeer* peer) {
  std::lock_guard<std::mutex> hold(peer->lock);
  return peer->requests;
}

bool recovery_peer_wait_requests(RecoveryPeer* peer, int count, int timeout_ms) {
  long long end = peer_now_ms() + timeout_ms;
  while (recovery_peer_requests(peer) < count) {
    if (peer_now_ms() >= end) return false;
    usleep(5000);
  }
  return true;
}

std::string recovery_peer_request_hex(RecoveryPeer* peer, int index) {
  std::lock_guard<std::mutex> hold(peer->lock);
  if (index < 0 || index >= peer->requests) return "";
  return hex_of(peer->request_bytes[index], (size_t)peer->request_lengths[index]);
}

int recovery_peer_request_length(RecoveryPeer* peer, int index) {
  std::lock_guard<std::mutex> hold(peer->lock);
  if (index < 0 || index >= peer->requests) return -1;
  return peer->request_lengths[index];
}

uint32_t recovery_peer_sender(RecoveryPeer* peer, int index, uint16_t* port) {
  std::lock_guard<std::mutex> hold(peer->lock);
  *port = 0;
  if (index < 0 || index >= peer->requests) return 0;
  *port = peer->request_ports[index];
  return peer->request_senders[index];
}

bool recovery_peer_send(RecoveryPeer* peer, uint32_t address, uint16_t port,
                        int length, unsigned char fill) {
  if (length < 0 || length > kMaxDatagram) return false;
  unsigned char bytes[kMaxDatagram];
  memset(bytes, fill, sizeof bytes);
  sockaddr_in to = peer_address(address, port);
  std::lock_guard<std::mutex> hold(peer->lock);
  return sendto(peer->fd, bytes, (size_t)length, 0, (const sockaddr*)&to,
                sizeof to) == length;
}

void recovery_peer_stop(RecoveryPeer* peer) {
  peer->stop = true;
  if (peer->thread.joinable()) peer->thread.join();
  close(peer->fd);
  delete peer;
}

// ---- descriptors ----------------------------------------------------------------

int exhaust_descriptors(void) {
  // Bounded by the descriptor limit, itself lowered so that this stays small.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 256) {
    limit.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (int i = 0; i < 4096; i++) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    held_descriptors.push_back(fd);
  }
  return (int)held_descriptors.size();
}

void release_descriptors(void) {
  for (int fd : held_descriptors) close(fd);
  held_descriptors.clear();
}

std::string hex_of(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}
