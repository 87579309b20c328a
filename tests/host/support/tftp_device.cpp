// The device's side of the TFTP tests: a UDP client on the Winsock names
// over loopback, packet builders and readers, test images, and the small
// checks the tests' child processes share.
#include "tests/host/support/tftp_device.h"

#include <stdio.h>
#include <string.h>

#include "app/platform/host/dialogs_internal.h"
#include "base/net.h"
#include "base/session.h"
#include "resources/resource.h"

void send_to(SOCKET s, const std::string& bytes, uint32_t address,
             uint16_t port) {
  struct sockaddr_in to;
  make_sockaddr(address, port, &to);
  sendto(s, bytes.data(), (int)bytes.size(), 0, (const struct sockaddr*)&to,
         sizeof to);
}

// One datagram within `ms` milliseconds, or false.
bool receive(SOCKET s, Datagram* out, DWORD ms) {
  if (wait_readable(s, ms) <= 0) return false;
  char buffer[2048];
  struct sockaddr_in from;
  int from_length = (int)sizeof from;
  int n = recvfrom(s, buffer, sizeof buffer, 0, (struct sockaddr*)&from,
                   &from_length);
  if (n < 0) return false;
  out->bytes.assign(buffer, (size_t)n);
  split_sockaddr(&from, &out->address, &out->port);
  return true;
}

std::string be16(unsigned value) {
  return std::string{(char)((value >> 8) & 0xff), (char)(value & 0xff)};
}
std::string ack(unsigned block) { return be16(4) + be16(block); }
unsigned opcode_of(const std::string& packet) {
  return packet.size() < 2
             ? 0u
             : ((unsigned char)packet[0] << 8) | (unsigned char)packet[1];
}
unsigned block_of(const std::string& packet) {
  return packet.size() < 4
             ? 0u
             : ((unsigned char)packet[2] << 8) | (unsigned char)packet[3];
}

std::string read_request(const std::string& name, const std::string& tail) {
  return be16(1) + name + std::string(1, '\0') + tail;
}

// The option acknowledgement for an image of that size, as the device
// must see it: RFC 2347 pairs tsize and timeout, nothing else.
std::string expected_oack(const char* size_digits) {
  return be16(6) + std::string("tsize\0", 6) + size_digits +
         std::string(
             "\0timeout\0"
             "5\0",
             11);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

std::vector<unsigned char> pattern_image(uint32_t size) {
  std::vector<unsigned char> image(size);
  uint32_t x = 2463534242u;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image[i] = (unsigned char)x;
  }
  return image;
}

std::vector<unsigned char> sample_image() {
  std::vector<unsigned char> image;
  FILE* f = fopen(ORVA_IMAGE_FILE, "rb");
  if (!f) return image;
  unsigned char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    image.insert(image.end(), chunk, chunk + n);
  fclose(f);
  return image;
}

void set_device(const char* label, uint32_t address, const char* file_name) {
  settings.instance = GetModuleHandleA(nullptr);
  snprintf(settings.device_label, sizeof settings.device_label, "%s", label);
  settings.device_address = address;
  snprintf(settings.tftp_file_name, sizeof settings.tftp_file_name, "%s",
           file_name);
}

HWND wait_for_dialog(int template_id) {
  for (int i = 0; i < 5000; ++i) {
    if (HWND d = host_find_dialog(template_id)) return d;
    Sleep(1);
  }
  return nullptr;
}

int bar_position(HWND dialog) {
  int low, high, pos;
  host_progress_state(dialog, IDC_PROGRESS, &low, &high, &pos);
  return pos;
}

void require_bar_after_one_pass(PassGate* gate, HWND dialog, int at_ms,
                                int position) {
  char what[64];
  snprintf(what, sizeof what, "one pass at %d ms", at_ms);
  require(gate->let_through(1), what);
  snprintf(what, sizeof what, "bar at %d after the pass at %d ms", position,
           at_ms);
  require(bar_position(dialog) == position, what);
}

void require(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "CHECK FAILED: %s\n", what);
  ExitProcess(3);
}
