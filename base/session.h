// The process-wide records of one run: the session settings, what the
// device reported, the embedded image and the one page buffer. The image
// and its header are written at start-up, before any other thread exists.
// The settings are written by the main thread before the threads that
// read them start; only the discovery thread moves local_address, before
// its hand-over to the main thread. device_info and page_buffer are
// written by the thread that runs a page read (the main thread, then the
// listener thread), after the read's worker has ended and never while
// another read runs (see web/page_reads.h); the discovery reply fills
// device_info on the main thread after the discovery thread's hand-over.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

enum WizardMode { Upgrade, Recover };
enum DeviceClass { Adapter, Phone };

struct SessionSettings {
  HINSTANCE instance;
  WizardMode mode;
  uint32_t local_addresses[8];  // host order; an entry 0 ends the list early
  // Beside each listed address, from the system's adapter table: its
  // subnet mask (host order; 0 when not known: the table could not be read
  // or does not hold the address) and its adapter's name ("" when not
  // known), cut to fit.
  uint32_t local_masks[8];
  char local_adapters[8][64];
  uint32_t local_address;   // host order; the Recover discovery may move it
  uint32_t device_address;  // host order; 0 means none
  char device_label[32];    // shown after the @ in captions
  char serial_number[20];
  char tftp_file_name[128];  // "/orva%x.bin"
  char model_name[32];
  DeviceClass device_class;
};

extern SessionSettings settings;

// How many addresses settings.local_addresses lists (up to the first 0).
int local_address_count(void);

// What the device reported. A status page replaces a field only when it
// holds the field's label; a recovery reply fills all five.
struct DeviceInfo {
  char product_name[128];
  char mac_address[128];
  char software_version[128];
  char hardware_version[128];
  char serial_number[128];
};
extern DeviceInfo device_info;

// The software version the device reported before the upgrade (status page
// or recovery reply): copied by the main thread just before the listener
// starts, read by the verification after the flash wait.
extern char version_before_upgrade[128];

// Read-only view of the embedded image, valid for the life of the process.
struct FirmwareImage {
  const unsigned char* bytes;
  uint32_t size;
};
extern FirmwareImage firmware;

// Copy of the image's first 128 bytes.
struct ImageHeader {
  unsigned char bytes[128];
};
extern ImageHeader image_header;

// The header's version text (bytes 92 to 127, up to the first zero byte),
// NUL-terminated: at most 36 characters.
void read_version_text(const ImageHeader* header, char out[37]);

// Copies the first 128 bytes of `firmware` into image_header and reads its
// version text (start-up, before any other thread exists).
void take_image_header(void);

// The version text of the embedded image, read by take_image_header.
const char* version_text(void);

// Every device page a read returns is here, passed with the capacity one
// less than its size for the terminating NUL. Each attempt's worker reads
// into a record of its own; the read copies the answer here once the
// worker has ended.
enum { kPageBufferSize = 131072, kPageCapacity = 131071 };
extern char page_buffer[kPageBufferSize];
