// One HTTP GET exchange with the device's web server: connect from a
// walked local port, send the request with a Digest Authorization line
// once a password is known, read the response into the page buffer up to
// its end (RFC 9112 section 6.3, see framing.h), classify its status line
// and copy the status page's five labelled values into device_info.
#include "web/http.h"

#include <stdio.h>
#include <string.h>

#include "base/ending.h"
#include "base/net.h"
#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"
#include "web/challenge.h"
#include "web/digest.h"
#include "web/framing.h"

ExchangeControl current_exchange;

const char kConnectFailureText[] = "Upgrade Failed: Can't connect to ORVA";

enum { kBindAttempts = 101, kCancelPollMs = 100 };

static bool init_exchange_control(void) {
  InitializeCriticalSection(&current_exchange.lock);
  current_exchange.cancelled = 0;
  current_exchange.socket = INVALID_SOCKET;
  current_exchange.accepted = 0;
  return true;
}

// The function-local static is initialised once, even when two threads
// get here together.
static ExchangeControl* exchange_control(void) {
  static bool ready = init_exchange_control();
  (void)ready;
  return &current_exchange;
}

void clear_exchange_cancel(void) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  control->cancelled = 0;
  LeaveCriticalSection(&control->lock);
}

// Makes the connected socket the exchange's, so that a cancel can shut it
// down; false (the socket left alone) when a cancel came first, even one
// made before the exchange began or while it connected.
static bool exchange_take_socket(SOCKET s) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  bool cancelled = control->cancelled != 0;
  if (!cancelled) {
    control->socket = s;
    control->accepted = 1;
  }
  LeaveCriticalSection(&control->lock);
  return !cancelled;
}

static void exchange_set_socket(SOCKET s) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  control->socket = s;
  LeaveCriticalSection(&control->lock);
}

static bool exchange_cancelled(void) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  bool cancelled = control->cancelled != 0;
  LeaveCriticalSection(&control->lock);
  return cancelled;
}

bool exchange_accepted(void) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  bool accepted = control->accepted != 0;
  LeaveCriticalSection(&control->lock);
  return accepted;
}

void forget_exchange_acceptance(void) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  control->accepted = 0;
  LeaveCriticalSection(&control->lock);
}

ConnectOutcome latest_connect_outcome(void) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  ConnectOutcome outcome = control->connect;
  LeaveCriticalSection(&control->lock);
  return outcome;
}

static void note_connect_outcome(const ConnectOutcome& outcome) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  control->connect = outcome;
  LeaveCriticalSection(&control->lock);
}

const char* connect_error_name(int error) {
  switch (error) {
    case 0:
      return "connected";
    case WSAECONNREFUSED:
      return "refused";
    case WSAETIMEDOUT:
      return "timed out";
    case WSAEHOSTUNREACH:
      return "no route to the device";
    case WSAENETUNREACH:
      return "network unreachable";
  }
  return "failed";
}

// For the log: where the connect went and how it ended.
static void trace_connect(uint32_t device_address, uint16_t device_port,
                          const ConnectOutcome& outcome) {
  char device[16];
  format_address(device, sizeof device, device_address);
  if (outcome.error == 0)
    trace("Connected to %s:%u from port %u in %u ms\n", device,
          (unsigned)device_port, (unsigned)outcome.local_port,
          (unsigned)outcome.milliseconds);
  else
    trace(
        "Connection to %s:%u from port %u %s (socket error %d) after %u "
        "ms\n",
        device, (unsigned)device_port, (unsigned)outcome.local_port,
        connect_error_name(outcome.error), outcome.error,
        (unsigned)outcome.milliseconds);
}

void cancel_current_exchange(void) {
  ExchangeControl* control = exchange_control();
  EnterCriticalSection(&control->lock);
  control->cancelled = 1;
  // Under the lock, so that the worker cannot close the socket (and the
  // handle be reused) between the test and the shutdown.
  if (control->socket != INVALID_SOCKET) shutdown(control->socket, SD_BOTH);
  LeaveCriticalSection(&control->lock);
}

static void close_exchange_socket(SOCKET s) {
  exchange_set_socket(INVALID_SOCKET);
  closesocket(s);
}

SOCKET open_http_connection(uint32_t local_address, uint16_t local_port,
                            uint32_t device_address, uint16_t device_port,
                            ConnectFailure on_connect_failure) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) fail_run("Upgrade Failed: Can't open HTTP socket");

  // 101 attempts: the start port and the hundred above it, wrapping at
  // 16 bits. No bind error is told from another.
  uint16_t port = local_port;
  bool bound = false;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    sockaddr_in local;
    make_sockaddr(local_address, port, &local);
    if (bind(s, (const sockaddr*)&local, sizeof local) == 0) {
      bound = true;
      break;
    }
    port = (uint16_t)((port + 1) & 0xffff);
  }
  if (!bound) fail_run("Upgrade Failed: Can't bind HTTP socket");

  sockaddr_in device;
  make_sockaddr(device_address, device_port, &device);
  uint64_t began = monotonic_microseconds();
  int connected = connect(s, (const sockaddr*)&device, sizeof device);
  ConnectOutcome outcome = {
      port, connected == 0 ? 0 : WSAGetLastError(),
      (uint32_t)((monotonic_microseconds() - began) / 1000)};
  note_connect_outcome(outcome);
  // A read that tries again sums its failed attempts up itself.
  if (outcome.error == 0 || on_connect_failure == ConnectFailureEndsRun)
    trace_connect(device_address, device_port, outcome);
  if (connected != 0) {
    // A read abandoned while it connected has nothing left to report.
    if (exchange_cancelled() || on_connect_failure == ConnectFailureReported) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    fail_run(kConnectFailureText);
  }
  return s;
}

// Appends to the request at page + *length within size bytes (NUL
// included); what does not fit is cut.
static void append_request(char* page, int32_t size, int32_t* length,
                           const char* text) {
  *length += (int32_t)copy_text(page + *length, (size_t)(size - *length), text);
}

// The request line, the Host line, the Authorization line while a password
// is known, "Connection: close" and the empty line; nothing else. Returns
// its length.
static int32_t format_request(const char* path, uint32_t device_address,
                              char* page, int32_t capacity) {
  int32_t size = capacity + 1;
  int32_t length = 0;
  page[0] = '\0';
  append_request(page, size, &length, "GET ");
  append_request(page, size, &length, path);
  append_request(page, size, &length, " HTTP/1.1\r\nHost: ");
  char host[16];
  format_address(host, sizeof host, device_address);
  append_request(page, size, &length, host);
  append_request(page, size, &length, "\r\n");
  if (digest_state.password[0] != '\0') {
    digest_state.nonce_count += 1;
    copy_text(digest_state.uri, sizeof digest_state.uri, path);
    length += build_authorization(&digest_state, page + length, size - length);
  }
  // RFC 9112 section 9.6: a client that does not keep the connection for
  // another request says so.
  append_request(page, size, &length, "Connection: close\r\n\r\n");
  return length;
}

// Reads until the response has ended where its framing says (the device
// may keep the connection open after it), the device closes, an error, a
// full buffer or a cancel. There is no time-out: the wait for readability
// only lets a cancel be seen.
static int32_t receive_response(SOCKET s, ResponseReader* reader, char* page,
                                int32_t capacity) {
  begin_response_read(reader, page, capacity);
  while (!exchange_cancelled()) {
    int32_t room;
    char* space = response_read_space(reader, &room);
    if (room <= 0) break;
    int ready = wait_readable(s, kCancelPollMs);
    if (ready == 0) continue;
    if (ready < 0) break;
    int got = recv(s, space, (int)room, 0);
    if (got <= 0) break;
    if (take_response_bytes(reader, got) != ReadGoesOn) break;
  }
  return end_response_read(reader);
}

struct PageLabel {
  const char* label;
  char* field;
};

// The five values into device_info, each only where the page holds its
// label; the log says what was taken and which labels were missing.
static void scrape_status_page(const char* page) {
  const PageLabel labels[] = {
      {"Product Name:", device_info.product_name},
      {"MAC Address:", device_info.mac_address},
      {"Software Version:", device_info.software_version},
      {"Hardware Version:", device_info.hardware_version},
      {"Serial Number:", device_info.serial_number},
  };
  char taken[800];
  size_t length = 0;
  int found = 0;
  for (const PageLabel& l : labels) {
    bool here = scrape_labelled_value(page, l.label, l.field, 127) != nullptr;
    found += here ? 1 : 0;
    int n = here ? snprintf(taken + length, sizeof taken - length,
                            "%s%s \"%s\"", length ? ", " : "", l.label, l.field)
                 : snprintf(taken + length, sizeof taken - length,
                            "%s%s missing", length ? ", " : "", l.label);
    if (n > 0) length += (size_t)n < sizeof taken - length ? (size_t)n : 0;
  }
  if (found == 0)
    trace("Page values: none of the five labels\n");
  else
    trace("Page values: %s\n", taken);
}

int32_t http_get(uint32_t local_address, uint16_t local_port,
                 uint32_t device_address, uint16_t device_port,
                 const char* path, char* page, int32_t capacity,
                 ConnectFailure on_connect_failure) {
  // A cancelled read sends nothing: not when the cancel came before the
  // exchange began, nor when it came while the connection was being made.
  if (exchange_cancelled()) return 0;
  SOCKET s = open_http_connection(local_address, local_port, device_address,
                                  device_port, on_connect_failure);
  if (s == INVALID_SOCKET) return exchange_cancelled() ? 0 : kHttpConnectFailed;
  if (!exchange_take_socket(s)) {
    closesocket(s);
    return 0;
  }

  // The request carries the digest, never the password; it is traced once
  // sent, masked whole before it is cut into trace pieces.
  int32_t request_length = format_request(path, device_address, page, capacity);
  send(s, page, (int)request_length, 0);
  trace_text(page, (size_t)request_length);

  ResponseReader reader;
  int32_t count = receive_response(s, &reader, page, capacity);
  trace("recv done\n");
  trace_text(page, (size_t)count);
  trace("(%d)\n", (int)count);
  if (count > 0) {
    char framing[128];
    describe_response_read(&reader, framing, sizeof framing);
    trace("%s\n", framing);
  }

  if (count == 0 || exchange_cancelled()) {
    close_exchange_socket(s);
    return count;
  }
  if (classify_response(page, &digest_state) == 1) {
    close_exchange_socket(s);
    return kHttpChallenge;
  }
  scrape_status_page(page);
  close_exchange_socket(s);
  return count;
}

int classify_response(const char* response, DigestState* state) {
  if (strncmp(response, "HTTP/1.1", 8) != 0) return -1;
  const char* at = response + 8;
  if (*at != '\0') ++at;  // normally the blank before the status code
  while (*at == ' ' || *at == '\t') ++at;
  if (*at == '\0') return -2;
  if (strncmp(at, "200", 3) == 0) return 0;
  if (strncmp(at, "401", 3) != 0) return 2;
  const char* challenge = find_challenge_lines(response);
  if (!challenge) return 2;
  return parse_challenge(challenge, state) == 0 ? 1 : 2;
}

char* scrape_labelled_value(const char* page, const char* label, char* field,
                            int bound) {
  const char* at = strstr(page, label);
  if (!at) return nullptr;
  // The value is the text of the first element after the label that is
  // not itself empty markup: skip '>' directly followed by '<'.
  for (;;) {
    at = strchr(at, '>');
    if (!at) return nullptr;
    ++at;
    if (*at != '<') break;
  }
  int n = 0;
  while (n < bound && at[n] != '\0' && at[n] != '<') {
    field[n] = at[n];
    ++n;
  }
  field[n] = '\0';
  return field;
}
