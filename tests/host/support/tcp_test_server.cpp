// Loopback TCP test servers and port holders on BSD sockets, for the HTTP
// exchange tests. Every wait is bounded; the server lives at most
// kLifetimeMs whatever the client does.
#include "tests/host/support/tcp_test_server.h"

#include "tests/host/support/bsd_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kLifetimeMs = 30000;
const size_t kRequestLimit = 65536;

struct Connection {
  std::string request;
  bool replied = false;
  bool client_closed = false;
  uint16_t peer_port = 0;
};

std::vector<int> held_ports;

}  // namespace

struct TcpTestServer {
  int listener = -1;
  std::vector<ScriptedReply> replies;
  std::vector<std::string> reply_bytes;  // copies: the caller's may go first
  std::vector<Connection> connections;
  std::mutex lock;
  std::atomic<bool> stopping{false};
  std::thread thread;
  long long deadline = 0;
};

namespace {

// Waits for fd to become readable, until the deadline or a stop.
bool wait_readable_bounded(TcpTestServer* server, int fd) {
  while (!server->stopping && peer_now_ms() < server->deadline) {
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, 20);
    if (ready > 0) return true;
    if (ready < 0) return false;
  }
  return false;
}

void serve_one(TcpTestServer* server, int fd, int index) {
  const ScriptedReply& script = server->replies[index];
  std::string request;
  char piece[4096];
  while (request.find("\r\n\r\n") == std::string::npos &&
         request.size() < kRequestLimit && wait_readable_bounded(server, fd)) {
    ssize_t got = recv(fd, piece, sizeof piece, 0);
    if (got <= 0) break;
    request.append(piece, (size_t)got);
  }
  {
    std::lock_guard<std::mutex> guard(server->lock);
    server->connections[index].request = request;
  }
  if (script.reply) {
    const std::string& bytes = server->reply_bytes[index];
    size_t split = script.split_at < bytes.size() ? script.split_at : 0;
    size_t sent = 0;
    while (sent < bytes.size()) {
      size_t end = sent < split ? split : bytes.size();
      ssize_t n = send(fd, bytes.data() + sent, end - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += (size_t)n;
      if (sent == split) usleep(50000);
    }
  }
  {
    std::lock_guard<std::mutex> guard(server->lock);
    server->connections[index].replied = true;
  }
  if (script.hold_open) {
    while (wait_readable_bounded(server, fd)) {
      ssize_t got = recv(fd, piece, sizeof piece, 0);
      if (got <= 0) {
        std::lock_guard<std::mutex> guard(server->lock);
        server->connections[index].client_closed = true;
        break;
      }
    }
  }
  close(fd);
}

void serve(TcpTestServer* server) {
  for (int index = 0; index < (int)server->replies.size(); ++index) {
    if (!wait_readable_bounded(server, server->listener)) return;
    sockaddr_in peer;
    socklen_t peer_length = sizeof peer;
    int fd = accept(server->listener, (sockaddr*)&peer, &peer_length);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> guard(server->lock);
      server->connections.emplace_back();
      server->connections.back().peer_port = ntohs(peer.sin_port);
    }
    serve_one(server, fd, index);
  }
}

}  // namespace

TcpTestServer* tcp_server_start(uint32_t address, uint16_t port,
                                const ScriptedReply* replies, int count) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local = peer_address(address, port);
  if (bind(fd, (const sockaddr*)&local, sizeof local) != 0 ||
      listen(fd, 8) != 0) {
    close(fd);
    return nullptr;
  }
  TcpTestServer* server = new TcpTestServer;
  server->listener = fd;
  server->replies.assign(replies, replies + count);
  for (int i = 0; i < count; ++i) {
    const ScriptedReply& reply = replies[i];
    size_t length =
        reply.reply ? (reply.length ? reply.length : strlen(reply.reply)) : 0;
    server->reply_bytes.emplace_back(reply.reply ? reply.reply : "", length);
  }
  server->connections.reserve((size_t)count);
  server->deadline = peer_now_ms() + kLifetimeMs;
  server->thread = std::thread(serve, server);
  return server;
}

size_t tcp_server_request(TcpTestServer* server, int index, char* out,
                          size_t size) {
  std::lock_guard<std::mutex> guard(server->lock);
  if (size == 0) return 0;
  out[0] = '\0';
  if (index < 0 || index >= (int)server->connections.size()) return 0;
  const std::string& request = server->connections[index].request;
  size_t n = request.size() < size - 1 ? request.size() : size - 1;
  memcpy(out, request.data(), n);
  out[n] = '\0';
  return request.size();
}

int tcp_server_connections(TcpTestServer* server) {
  std::lock_guard<std::mutex> guard(server->lock);
  return (int)server->connections.size();
}

bool tcp_server_wait_replied(TcpTestServer* server, int index, int timeout_ms) {
  long long until = peer_now_ms() + timeout_ms;
  while (peer_now_ms() < until) {
    {
      std::lock_guard<std::mutex> guard(server->lock);
      if (index < (int)server->connections.size() &&
          server->connections[index].replied) {
        return true;
      }
    }
    usleep(2000);
  }
  return false;
}

bool tcp_server_client_closed(TcpTestServer* server, int index) {
  std::lock_guard<std::mutex> guard(server->lock);
  return index < (int)server->connections.size() &&
         server->connections[index].client_closed;
}

uint16_t tcp_server_peer_port(TcpTestServer* server, int index) {
  std::lock_guard<std::mutex> guard(server->lock);
  if (index < 0 || index >= (int)server->connections.size()) return 0;
  return server->connections[index].peer_port;
}

void tcp_server_stop(TcpTestServer* server) {
  if (!server) return;
  server->stopping = true;
  server->thread.join();
  close(server->listener);
  delete server;
}

int tcp_hold_ports(uint32_t address, uint16_t first_port, int count) {
  int bound = 0;
  uint16_t port = first_port;
  for (int i = 0; i < count; ++i, port = (uint16_t)((port + 1) & 0xffff)) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in local = peer_address(address, port);
    if (bind(fd, (const sockaddr*)&local, sizeof local) == 0) {
      held_ports.push_back(fd);
      ++bound;
    } else {
      close(fd);
    }
  }
  return bound;
}

void tcp_release_ports(void) {
  for (int fd : held_ports) close(fd);
  held_ports.clear();
}

void block_new_descriptors(void) {
  int lowest = dup(0);
  if (lowest < 0) return;  // already exhausted
  close(lowest);
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = (rlim_t)lowest;
  setrlimit(RLIMIT_NOFILE, &limit);
}
