// lighttpd as a real peer: locating the binary, a free loopback port, the
// set-up script, and the server process started and ended by its pid.
// Every wait is bounded.
#include "tests/host/support/lighttpd_peer.h"

#include "tests/host/support/bsd_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace {

std::string dotted(uint32_t address) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xff,
           (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
  return text;
}

bool accepts_connections(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in peer = peer_address(address, port);
  bool connected = connect(fd, (const sockaddr*)&peer, sizeof peer) == 0;
  close(fd);
  return connected;
}

// Waits at most timeout_ms for the child; true when it has been reaped.
bool reap(int pid, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

bool lighttpd_find(char* path, size_t size) {
  const char* search = getenv("PATH");
  std::string directories =
      std::string(search ? search : "") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate =
        directories.substr(start, end - start) + "/lighttpd";
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      snprintf(path, size, "%s", candidate.c_str());
      return true;
    }
    start = end + 1;
  }
  return false;
}

uint16_t free_tcp_port(uint32_t address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in local = peer_address(address, 0);
  socklen_t length = sizeof local;
  uint16_t port = 0;
  if (bind(fd, (const sockaddr*)&local, sizeof local) == 0 &&
      getsockname(fd, (sockaddr*)&local, &length) == 0) {
    port = ntohs(local.sin_port);
  }
  close(fd);
  return port;
}

bool make_temp_directory(char* path, size_t size) {
  snprintf(path, size, "/tmp/orva_peer_XXXXXX");
  return mkdtemp(path) != nullptr;
}

void remove_directory(const char* path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

int lighttpd_start(const char* binary, const char* source_dir,
                   const char* directory, uint32_t address, uint16_t port,
                   const char* user, const char* realm, const char* password,
                   const char* page) {
  std::string script =
      std::string(source_dir) + "/tests/peers/lighttpd_digest_test.py";
  std::string address_text = dotted(address);
  std::string port_text = std::to_string(port);
  const char* prepare_argv[] = {"python3",
                                script.c_str(),
                                "prepare",
                                directory,
                                address_text.c_str(),
                                port_text.c_str(),
                                user,
                                realm,
                                password,
                                page,
                                nullptr};
  pid_t prepare_pid;
  if (posix_spawnp(&prepare_pid, "python3", nullptr, nullptr,
                   (char* const*)prepare_argv, environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(prepare_pid, &status, 0) != prepare_pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }

  std::string config = std::string(directory) + "/lighttpd.conf";
  const char* server_argv[] = {binary, "-D", "-f", config.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, binary, nullptr, nullptr, (char* const*)server_argv,
                  environ) != 0) {
    return -1;
  }
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (accepts_connections(address, port)) return pid;
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;  // it gave up
    usleep(10000);
  }
  lighttpd_stop(pid);
  return -1;
}

void lighttpd_stop(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (reap(pid, 5000)) return;
  kill(pid, SIGKILL);
  reap(pid, 5000);
}
