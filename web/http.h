// One HTTP GET exchange with the device's web server.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

struct DigestState;

// What a connection to the device that cannot be made does: end the run
// with kConnectFailureText (every read but one), or come back to the
// caller, which tries again (the status read after a flash, while the
// device may still be restarting).
enum ConnectFailure { ConnectFailureEndsRun, ConnectFailureReported };

extern const char kConnectFailureText[];

// Where an exchange goes: from the local address (host order, 0 for any)
// and the first free local port from local_port, to the device.
struct HttpTarget {
  uint32_t local_address;
  uint16_t local_port;
  uint32_t device_address;
  uint16_t device_port;
};

// Connected TCP socket to the target. A connect that fails ends the run,
// unless the caller asked for it reported; either way a connect that
// fails after the exchange was cancelled gives INVALID_SOCKET without a
// word. Socket and bind failures, which are the PC's, always end the run.
// The connect's outcome is traced, except a failure that is reported (the
// caller sums up its attempts).
SOCKET open_http_connection(
    const HttpTarget& target,
    ConnectFailure on_connect_failure = ConnectFailureEndsRun);

// How the latest exchange's connect went, kept until the next connect:
// the local port the walk bound, the socket error (0: connected) and the
// real milliseconds the connect took. For the log of a read that tries
// again and tells its attempts in a summary.
struct ConnectOutcome {
  uint16_t local_port;
  int error;
  uint32_t milliseconds;
};
ConnectOutcome latest_connect_outcome(void);

// A connect's socket error as the log names it ("refused", "timed out",
// ...); "connected" for 0.
const char* connect_error_name(int error);

// What one exchange came to.
enum ExchangeOutcome {
  ExchangeAnswered,       // a response that is no usable challenge
  ExchangeSilent,         // the device closed without a byte
  ExchangeChallenged,     // a 401 with a usable Digest challenge
  ExchangeConnectFailed,  // no connection (where it is reported)
  ExchangeCancelled,      // cancelled: a later read took over
};

struct ExchangeResult {
  ExchangeOutcome outcome;
  int32_t length;  // the response's bytes in the page buffer
};

// The request (with an Authorization line from `digest` once it holds a
// password) and its response, read into `page` (capacity + 1 bytes) up to
// the response's end. A usable challenge is left in `digest`, which also
// counts the requests sent under its nonce. The page is read by the
// caller; this reads no status values.
ExchangeResult http_get(
    const HttpTarget& target, const char* path, char* page, int32_t capacity,
    DigestState* digest,
    ConnectFailure on_connect_failure = ConnectFailureEndsRun);

// The status line of a response, and its challenge.
enum ResponseStatus {
  StatusNotHttp11,  // the text does not begin with "HTTP/1.1"
  StatusMissing,    // nothing but blanks after the version
  StatusOk,         // 200
  StatusChallenge,  // 401 with an accepted challenge, now in `state`
  StatusOther,      // any other status, or a 401 with no usable one
};
ResponseStatus classify_response(const char* response, DigestState* state);

// Marks the exchange in progress cancelled and shuts its socket down
// (never closes it: the worker closes its own). The read then ends within
// about 100 ms and http_get reports it cancelled. The mark stays until
// clear_exchange_cancel: an exchange that has not begun yet, or is still
// connecting, ends cancelled without sending its request.
void cancel_current_exchange(void);

// Whether the device has accepted the connection of the latest exchange
// since forget_exchange_acceptance: false while it is still connecting.
// It stays true once the exchange has ended, so that a caller polling a
// worker cannot take an exchange that just finished for one still
// connecting.
bool exchange_accepted(void);

// Clears the mark before the caller starts the next exchange's worker.
void forget_exchange_acceptance(void);

// Lets exchanges run again after a cancel. The request runner calls it
// when a read takes over, once no worker of an earlier read is running.
void clear_exchange_cancel(void);
