// One HTTP GET exchange with the device's web server.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// What a connection to the device that cannot be made does: end the run
// with kConnectFailureText (every read but one), or come back to the
// caller, which tries again (the status read after a flash, while the
// device may still be restarting).
enum ConnectFailure { ConnectFailureEndsRun, ConnectFailureReported };

extern const char kConnectFailureText[];

// Connected TCP socket from (local address, first free port from
// local_port) to the device. A connect that fails ends the run, unless
// the caller asked for it reported; either way a connect that fails after
// the exchange was cancelled gives INVALID_SOCKET without a word. Socket
// and bind failures, which are the PC's, always end the run. The connect's
// outcome is traced, except a failure that is reported (the caller sums
// up its attempts).
SOCKET open_http_connection(
    uint32_t local_address, uint16_t local_port, uint32_t device_address,
    uint16_t device_port,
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

// http_get's results below 0.
enum { kHttpChallenge = -1, kHttpConnectFailed = -2 };

// Bytes received (0 or more); kHttpChallenge for a 401 with a usable
// Digest challenge (left in digest_state); kHttpConnectFailed when the
// connection could not be made and the caller asked for that reported.
// page must hold capacity + 1 bytes.
int32_t http_get(uint32_t local_address, uint16_t local_port,
                 uint32_t device_address, uint16_t device_port,
                 const char* path, char* page, int32_t capacity,
                 ConnectFailure on_connect_failure = ConnectFailureEndsRun);

// -1 not "HTTP/1.1"; -2 nothing after the version; 0 status 200; 1 a 401
// with an accepted challenge; 2 anything else.
int classify_response(const char* response, struct DigestState* state);

// Copies the value that follows `label` in the page into field (at most
// bound characters and a NUL). Returns field, or null with field untouched.
char* scrape_labelled_value(const char* page, const char* label, char* field,
                            int bound);

// The exchange in progress, so that another thread can abandon a read that
// the device keeps open (a later page read, or an ending). Only http_get
// writes socket; both fields are read and written under lock, which is
// initialised on first use.
struct ExchangeControl {
  CRITICAL_SECTION lock;
  LONG cancelled;  // 1 once cancel_current_exchange has been called
  SOCKET socket;   // the connected socket, INVALID_SOCKET when none
  LONG accepted;   // 1 once the device accepted the exchange's connection
  ConnectOutcome connect;  // the latest connect's
};
extern ExchangeControl current_exchange;

// Marks the exchange in progress cancelled and shuts its socket down
// (never closes it: the worker closes its own). The read then ends within
// about 100 ms and http_get returns what it had received, unscanned. The
// mark stays until clear_exchange_cancel: an exchange that has not begun
// yet, or is still connecting, returns 0 without sending its request.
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
// when a read takes over, once no worker of an earlier read is left.
void clear_exchange_cancel(void);
