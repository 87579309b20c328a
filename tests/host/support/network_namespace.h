// A test body run in a forked child inside a private network namespace
// with only lo, so that its fixed addresses, ports and multicast group meet
// nothing else on the machine; the child reports key=value lines back.
#pragma once

#include <string>

// What a namespace run left: the child's exit code (-1 when it ended by a
// signal or was killed at the time limit) and the lines it reported.
struct NamespaceRun {
  int exit_code;
  std::string report;
};

// The child's work; its return value becomes the exit code.
typedef int (*NamespaceBody)(void* context);

// Forks; the child enters a new network namespace, brings lo up with
// multicast on (and, when multicast_route is set, the route 224.0.0.0/4 on
// lo) and runs body. The parent waits at most timeout_ms, then kills the
// child by its pid. Returns false when the namespace could not be made.
bool run_in_network_namespace(NamespaceBody body, void* context,
                              bool multicast_route, int timeout_ms,
                              NamespaceRun* run);

// In the child: adds one "key=value" line to the report.
void namespace_report(const char* key, const std::string& value);

// In the child: ends it at once with the code (the report is already out).
[[noreturn]] void namespace_exit(int code);

// The value of a key in a report ("" when absent; the last one wins).
std::string report_value(const std::string& report, const char* key);

