// Start-up and identification of the embedded firmware image.
#include "app/startup.h"

#include <stdio.h>
#include <string.h>

#include "app/local_networks.h"
#include "app/platform/platform.h"
#include "base/ending.h"
#include "base/random.h"
#include "base/support_log.h"
#include "base/text.h"
#include "base/trace.h"
#include "resources/resource.h"
#include "resources/version.h"
#include "web/digest.h"

namespace {

struct ModelEntry {
  const char* prefix;
  int compare_length;
  const char* display_name;
  DeviceClass device_class;
};

// Tested in order: a prefix that begins another ("tirnel" begins "tIrNeL7"
// and "tIrNeL5", "orva500" begins "OrVa500x") must come after it.
const ModelEntry kModels[] = {
    {"orvak40", 7, "ORVA-K40", Adapter},
    {"orvak20", 7, "ORVA-K10/K20", Adapter},
    {"orvak22", 7, "ORVA-K22", Adapter},
    {"orvak11", 7, "ORVA-K11", Adapter},
    {"tIrNeL7", 7, "ORVA-P74/ORVA-P72", Phone},
    {"tIrN705", 7, "ORVA-P70", Phone},
    {"StIrNeM", 7, "ORVA-P75/ORVA-P73", Phone},
    {"tIrNeL5", 7, "ORVA-P56", Phone},
    {"tirnel", 6, "ORVA-P48", Phone},
    {"orvam10", 7, "ORVA-M10", Adapter},
    {"orvam12", 7, "ORVA-M12", Adapter},
    {"orvam32", 7, "ORVA-M32", Adapter},
    {"OrVa500x", 8, "ORVA500", Adapter},
    {"orva500", 7, "ORVA-500", Adapter},
    {"BeXaLtO", 7, "DUO4", Adapter},
    {"BxDuO4R2", 8, "DUO4R", Adapter},
};

// ASCII case-insensitive; a zero byte in the header is a mismatch.
bool header_begins_with(const ImageHeader* header, const ModelEntry& entry) {
  for (int i = 0; i < entry.compare_length; ++i) {
    int h = header->bytes[i];
    if (h == 0 || lower_ascii(h) != lower_ascii((unsigned char)entry.prefix[i]))
      return false;
  }
  return true;
}

void find_embedded_image(void) {
  HMODULE module = GetModuleHandleA(nullptr);
  HRSRC resource =
      FindResourceA(module, MAKEINTRESOURCEA(IDR_FIRMWARE), RT_ORVA_FIRMWARE);
  DWORD size = resource ? SizeofResource(module, resource) : 0;
  HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  // The build refuses such images; a damaged executable is told the same.
  if (!bytes)
    fail_run("Upgrade Failed: Firmware image missing from this program");
  if (size < sizeof image_header.bytes)
    fail_run("Upgrade Failed: Firmware image in this program is damaged");
  firmware.bytes = (const unsigned char*)bytes;
  firmware.size = size;
}

// The header's identification bytes as text: printable ASCII as it is,
// anything else as \xNN, so that a damaged header still shows what it
// holds.
void describe_identification(const ImageHeader* header, char* out,
                             size_t size) {
  size_t length = 0;
  out[0] = '\0';
  for (int i = 0; i < 8 && length + 5 < size; ++i) {
    unsigned char c = header->bytes[i];
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out[length++] = (char)c;
    } else {
      snprintf(out + length, size - length, "\\x%02x", c);
      length += 4;
    }
  }
  out[length] = '\0';
}

// Where the support log is (or that there is none), the program's own
// version, the system and the local time: the first lines a support
// reader looks for.
void begin_support_log(void) {
  if (open_support_log()) {
    trace("Support log %s\n", support_log_path());
  } else {
    char folder[MAX_PATH] = "";
    GetTempPathA(sizeof folder, folder);
    trace("No support log: the temporary folder \"%s\" refused it\n", folder);
  }
  trace("ORVA Firmware Upgrade version %s\n", ORVA_VERSION_TEXT);
  char system[160];
  describe_system(system, sizeof system);
  trace("System: %s\n", system);
  SYSTEMTIME now;
  GetLocalTime(&now);
  trace("Started %04u-%02u-%02u %02u:%02u:%02u local time\n", now.wYear,
        now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
}

void trace_embedded_image(void) {
  char identification[40];
  describe_identification(&image_header, identification, sizeof identification);
  trace("Embedded image: header \"%s\" (%s), version \"%s\", %u bytes\n",
        identification, settings.model_name, version_text(),
        (unsigned)firmware.size);
}

}  // namespace

void identify_image(const ImageHeader* header) {
  for (const ModelEntry& entry : kModels) {
    if (header_begins_with(header, entry)) {
      copy_text(settings.model_name, sizeof settings.model_name,
                entry.display_name);
      if (entry.device_class == Phone) settings.device_class = Phone;
      return;
    }
  }
  copy_text(settings.model_name, sizeof settings.model_name, "ODM-Product");
}

void list_local_addresses(void) {
  char host_name[128] = "";
  gethostname(host_name, 127);
  struct hostent* host = gethostbyname(host_name);
  memset(settings.local_addresses, 0, sizeof settings.local_addresses);
  if (host && host->h_addr_list) {
    for (int i = 0; i < 8 && host->h_addr_list[i]; ++i) {
      u_long network;  // as the resolver gives it: network order
      memcpy(&network, host->h_addr_list[i], 4);
      settings.local_addresses[i] = ntohl(network);
      char dotted[16];
      trace("Client IP = %x (%s)\n", (unsigned)network,
            format_address(dotted, sizeof dotted, settings.local_addresses[i]));
    }
  }
  settings.local_address = settings.local_addresses[0];
}

void startup(void) {
  begin_support_log();
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0)
    fail_run("Upgrade Failed: Winsock init error");
  list_local_addresses();
  read_local_networks();
  memset(&digest_state, 0, sizeof digest_state);
  seed_random(timeGetTime());
  INITCOMMONCONTROLSEX classes = {
      sizeof(INITCOMMONCONTROLSEX),
      ICC_INTERNET_CLASSES | ICC_PROGRESS_CLASS | ICC_TAB_CLASSES};
  InitCommonControlsEx(&classes);
  find_embedded_image();
  take_image_header();
  identify_image(&image_header);
  trace_embedded_image();
}
