// A test body in a private network namespace of its own, forked, with a
// report pipe back to the parent; on BSD calls in a translation unit of
// its own. Every wait is bounded in count and time.
#include "tests/host/support/network_namespace.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/host/support/bsd_support.h"

namespace {

// The child's end of the report pipe (-1 in the parent).
int report_fd = -1;

void write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n <= 0) return;
    bytes += n;
    length -= (size_t)n;
  }
}

}  // namespace

bool run_in_network_namespace(NamespaceBody body, void* context,
                              bool multicast_route, int timeout_ms,
                              NamespaceRun* run) {
  run->exit_code = -1;
  run->report.clear();
  int fds[2];
  if (pipe(fds) != 0) return false;
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child == 0) {
    close(fds[0]);
    report_fd = fds[1];
    alarm((unsigned)(timeout_ms / 1000 + 5));  // ends even a stuck child
    if (unshare(CLONE_NEWNET) != 0) _exit(90);
    const char* setup =
        multicast_route
            ? "ip link set lo up && ip link set lo multicast on && "
              "ip route add 224.0.0.0/4 dev lo"
            : "ip link set lo up && ip link set lo multicast on";
    if (system(setup) != 0) _exit(91);
    _exit(body(context));
  }
  close(fds[1]);

  // Read the report until the child closes its end or the time is up.
  long long deadline = peer_now_ms() + timeout_ms;
  bool timed_out = false;
  for (;;) {
    long long left = deadline - peer_now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, (int)(left > 200 ? 200 : left));
    if (ready < 0) break;
    if (ready == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run->report.append(buffer, (size_t)n);
  }
  close(fds[0]);
  if (timed_out) kill(child, SIGKILL);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && ended != child; i++) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended != child) usleep(10000);
  }
  if (ended != child) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return true;
  }
  if (!timed_out && WIFEXITED(status)) run->exit_code = WEXITSTATUS(status);
  if (run->exit_code == 90 || run->exit_code == 91) return false;
  return true;
}

void namespace_report(const char* key, const std::string& value) {
  if (report_fd < 0) return;
  std::string line = std::string(key) + "=" + value + "\n";
  write_all(report_fd, line.data(), line.size());
}

void namespace_exit(int code) { _exit(code); }

std::string report_value(const std::string& report, const char* key) {
  std::string prefix = std::string(key) + "=";
  std::string found;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    if (report.compare(start, prefix.size(), prefix) == 0) {
      found = report.substr(start + prefix.size(),
                            end - start - prefix.size());
    }
    start = end + 1;
  }
  return found;
}

