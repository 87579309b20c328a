// The TFTP listener: the port the device is told to fetch from, the
// waiting dialog 114, and the read request that starts the transfer.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"
#include "tftp/packets.h"

// Binds the first free UDP port from 69 on local_address (joining `group`
// on that interface when given), starts the listener thread, which runs
// `run` with the TftpListener as its argument, and returns the port.
// Every failure ends the run.
uint16_t start_tftp_listener(uint32_t local_address, const char* group,
                             LPTHREAD_START_ROUTINE run);

INT_PTR CALLBACK cancel_only_dialog_proc(HWND dialog, UINT message,
                                         WPARAM wparam, LPARAM lparam);
// One per run, allocated zero-filled by start_tftp_listener and owned by
// the listener thread from then on; never freed (the run ends on it).
struct TftpListener {
  uint32_t local_address;  // host order
  uint16_t port;
  SOCKET socket;
  unsigned char receive_buffer[kTftpPacketSize];
  uint32_t multicast_group;  // host order; 0 in Upgrade mode
};

// The device's read request for the run's file, as the listener accepted
// it: its sender (host order) and the name asked for.
struct ReadRequest {
  uint32_t address;
  uint16_t port;
  char file_name[128];
};

// Shows the waiting dialog 114 and waits on the listener's socket until the
// device's read request for the run's file arrives; the dialog is closed
// then. Cancel in the dialog ends the run (a user abort).
ReadRequest wait_for_read_request(TftpListener* listener);

// What the listener makes of one received datagram (length above 0) from
// sender_address (host order). Traces the refusal when `describe`.
enum ListenerVerdict { DatagramIgnored, ReadRequestAccepted };
ListenerVerdict check_listener_datagram(const unsigned char* bytes, int length,
                                        uint32_t sender_address,
                                        bool describe = true);

// For the log: what a read request asks (RFC 1350 section 5, RFC 2347
// section 2): `file "NAME", mode MODE, options NAME VALUE, ...` ("no
// options" when it has none), each text up to its NUL or the datagram's
// end and anything but printable ASCII shown as '?'. Cut to size.
void describe_read_request(const unsigned char* bytes, int length, char* out,
                           size_t size);

// The help text of the waiting dialog 114.
extern const char kWaitingHelpText[];

// The waiting dialog 114's bar shows only that the wizard is alive: once a
// frame it fills a tenth of its range further (kWaitingBarStep of
// kWaitingBarRange), and after nine such moves it starts again from empty,
// so it never looks finished. Its thread wakes no more often while nothing
// happens; the user's input and a datagram wake it at once, and a frame
// comes at the first pass after its time, whatever woke the thread.
// docs/wine-costs.md says why so few.
enum {
  kWaitingFrameMs = 2000,
  kWaitingBarRange = 1000,
  kWaitingBarStep = 100,
};
