// The device's side of the TFTP tests: a UDP client on the Winsock names
// over loopback, packet builders and readers, test images, and the small
// checks the tests' child processes share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "app/platform/platform.h"
#include "tests/host/support/pass_gate.h"
#include "tests/host/support/test_support.h"

const uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

struct Datagram {
  std::string bytes;
  uint32_t address;
  uint16_t port;
};

void send_to(SOCKET s, const std::string& bytes, uint32_t address,
             uint16_t port);
// One datagram within `ms` milliseconds, or false.
bool receive(SOCKET s, Datagram* out, DWORD ms);

std::string be16(unsigned value);
std::string ack(unsigned block);
unsigned opcode_of(const std::string& packet);
unsigned block_of(const std::string& packet);
std::string read_request(const std::string& name,
                         const std::string& tail = std::string("octet\0", 6));
// The option acknowledgement for an image of that size, as the device
// must see it: RFC 2347 pairs tsize and timeout, nothing else.
std::string expected_oack(const char* size_digits);

// How often `what` stands in `text`.
size_t count_of(const std::string& text, const std::string& what);

// An image of `size` bytes of a fixed pseudo-random pattern.
std::vector<unsigned char> pattern_image(uint32_t size);
// The build's sample image (ORVA_IMAGE_FILE).
std::vector<unsigned char> sample_image();

// The session settings for a device at `address` asking for file_name.
void set_device(const char* label, uint32_t address, const char* file_name);
// The newest visible dialog of that template, waited for (bounded).
HWND wait_for_dialog(int template_id);
// The position of the dialog's bar 1010 now.
int bar_position(HWND dialog);
// Lets the waiting loop held at `gate` make one pass (the test has set the
// clock to at_ms and queued what wakes the loop) and requires the bar at
// `position` once it stands at the gate again.
void require_bar_after_one_pass(PassGate* gate, HWND dialog, int at_ms,
                                int position);

// Runs in a death-test child: reports a failed check on stderr and ends
// with code 3, so that the parent sees which one.
void require(bool ok, const char* what);
