// One HTTP GET exchange with the device's web server: connect from a
// walked local port, send the request with a Digest Authorization line
// once a password is known, read the response into the page buffer up to
// its end (RFC 9112 section 6.3, see framing.h) and classify its status
// line.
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

namespace {

// The exchange in progress, so that another thread can abandon a read that
// the device keeps open (a later page read, or an ending). Only http_get
// writes socket; every field is read and written under the lock, which is
// initialised on first use.
struct ExchangeControl {
  CRITICAL_SECTION lock;
  LONG cancelled;  // 1 once cancel_current_exchange has been called
  SOCKET socket;   // the connected socket, INVALID_SOCKET when none
  LONG accepted;   // 1 once the device accepted the exchange's connection
  ConnectOutcome connect;  // the latest connect's
};

ExchangeControl current_exchange;

}  // namespace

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

SOCKET open_http_connection(const HttpTarget& target,
                            ConnectFailure on_connect_failure) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) fail_run("Upgrade Failed: Can't open HTTP socket");

  // 101 attempts: the start port and the hundred above it, wrapping at
  // 16 bits. No bind error is told from another.
  uint16_t port = target.local_port;
  bool bound = false;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    sockaddr_in local;
    make_sockaddr(target.local_address, port, &local);
    if (bind(s, (const sockaddr*)&local, sizeof local) == 0) {
      bound = true;
      break;
    }
    port = (uint16_t)((port + 1) & 0xffff);
  }
  if (!bound) fail_run("Upgrade Failed: Can't bind HTTP socket");

  sockaddr_in device;
  make_sockaddr(target.device_address, target.device_port, &device);
  uint64_t began = monotonic_microseconds();
  int connected = connect(s, (const sockaddr*)&device, sizeof device);
  ConnectOutcome outcome = {
      port, connected == 0 ? 0 : WSAGetLastError(),
      (uint32_t)((monotonic_microseconds() - began) / 1000)};
  note_connect_outcome(outcome);
  // A read that tries again sums its failed attempts up itself.
  if (outcome.error == 0 || on_connect_failure == ConnectFailureEndsRun)
    trace_connect(target.device_address, target.device_port, outcome);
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
                              DigestState* digest, char* page,
                              int32_t capacity) {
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
  if (digest->password[0] != '\0') {
    digest->nonce_count += 1;
    copy_text(digest->uri, sizeof digest->uri, path);
    length += build_authorization(digest, page + length, size - length);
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

ExchangeResult http_get(const HttpTarget& target, const char* path, char* page,
                        int32_t capacity, DigestState* digest,
                        ConnectFailure on_connect_failure) {
  // A cancelled read sends nothing: not when the cancel came before the
  // exchange began, nor when it came while the connection was being made.
  if (exchange_cancelled()) return {ExchangeCancelled, 0};
  SOCKET s = open_http_connection(target, on_connect_failure);
  if (s == INVALID_SOCKET)
    return {exchange_cancelled() ? ExchangeCancelled : ExchangeConnectFailed,
            0};
  if (!exchange_take_socket(s)) {
    closesocket(s);
    return {ExchangeCancelled, 0};
  }

  // The request carries the digest, never the password; it is traced once
  // sent, masked whole before it is cut into trace pieces.
  int32_t request_length =
      format_request(path, target.device_address, digest, page, capacity);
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
  close_exchange_socket(s);
  if (exchange_cancelled()) return {ExchangeCancelled, count};
  if (count == 0) return {ExchangeSilent, 0};
  if (classify_response(page, digest) == StatusChallenge)
    return {ExchangeChallenged, count};
  return {ExchangeAnswered, count};
}

ResponseStatus classify_response(const char* response, DigestState* state) {
  if (strncmp(response, "HTTP/1.1", 8) != 0) return StatusNotHttp11;
  const char* at = response + 8;
  if (*at != '\0') ++at;  // normally the blank before the status code
  while (*at == ' ' || *at == '\t') ++at;
  if (*at == '\0') return StatusMissing;
  if (strncmp(at, "200", 3) == 0) return StatusOk;
  if (strncmp(at, "401", 3) != 0) return StatusOther;
  const char* challenge = find_challenge_lines(response);
  if (!challenge) return StatusOther;
  return parse_challenge(challenge, state) == 0 ? StatusChallenge : StatusOther;
}
