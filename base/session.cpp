// Storage of the process-wide records of one run (see session.h).
#include "base/session.h"

SessionSettings settings;
DeviceInfo device_info;
char version_before_upgrade[128];
FirmwareImage firmware;
ImageHeader image_header;
char page_buffer[kPageBufferSize];

static char g_version_text[37];

int local_address_count(void) {
  const int slots = (int)(sizeof settings.local_addresses /
                          sizeof settings.local_addresses[0]);
  int count = 0;
  while (count < slots && settings.local_addresses[count] != 0) ++count;
  return count;
}

void read_version_text(const ImageHeader* header, char out[37]) {
  // Bytes 92..127, up to the first zero byte or the end of the header.
  int n = 0;
  while (n < 36 && header->bytes[92 + n] != 0) {
    out[n] = (char)header->bytes[92 + n];
    ++n;
  }
  out[n] = '\0';
}

void take_image_header(void) {
  for (int i = 0; i < 128; ++i) image_header.bytes[i] = firmware.bytes[i];
  read_version_text(&image_header, g_version_text);
}

const char* version_text(void) { return g_version_text; }
