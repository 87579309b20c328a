// The module and resource calls of the host build: the program's one
// resource, the firmware image (type "ORVA_FIRMWARE", id 112), is the image
// the build embedded (firmware_image.S), unless a test replaced it with
// host_set_firmware (the scenario player does, for a scenario's image line).
// Also the common-control registration, which has nothing to do headless.
#include <strings.h>

#include <mutex>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"

extern "C" const unsigned char orva_embedded_image[];
extern "C" const unsigned char orva_embedded_image_end[];

namespace {

const uintptr_t kFirmwareId = 112;
const char kFirmwareType[] = "ORVA_FIRMWARE";

// Addresses that stand for the module and the resource record.
char module_marker;
char firmware_marker;

std::mutex image_lock;
bool image_chosen = false;  // set by host_set_firmware or the first look-up
const unsigned char* image_bytes = nullptr;  // null: no resource
size_t image_size = 0;

// Called with image_lock held.
void choose_image() {
  if (image_chosen) return;
  image_chosen = true;
  image_bytes = orva_embedded_image;
  image_size = (size_t)((uintptr_t)orva_embedded_image_end -
                        (uintptr_t)orva_embedded_image);
}

bool is_own_module(HMODULE module) {
  return module == nullptr || module == (HMODULE)&module_marker;
}

// Resource types and names compare without regard to case, as on Windows
// (strcasecmp: the host player never sets a locale, so ASCII only).
bool same_type(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

void host_set_firmware(const unsigned char* bytes, size_t size) {
  std::lock_guard<std::mutex> hold(image_lock);
  image_chosen = true;
  image_bytes = bytes;
  image_size = bytes ? size : 0;
}

HMODULE GetModuleHandleA(LPCSTR name) {
  if (name != nullptr) return nullptr;  // no other modules are loaded
  return (HMODULE)&module_marker;
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (!is_own_module(module) || type == nullptr) return nullptr;
  // An integer id is a "name" whose value fits in 16 bits.
  if ((uintptr_t)name != kFirmwareId) return nullptr;
  if ((uintptr_t)type <= 0xffff || !same_type(type, kFirmwareType)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(image_lock);
  choose_image();
  if (image_bytes == nullptr) return nullptr;
  return (HRSRC)&firmware_marker;
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  if (!is_own_module(module) || resource != (HRSRC)&firmware_marker) return 0;
  std::lock_guard<std::mutex> hold(image_lock);
  choose_image();
  return (DWORD)image_size;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  if (!is_own_module(module) || resource != (HRSRC)&firmware_marker) {
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(image_lock);
  choose_image();
  return (HGLOBAL)image_bytes;
}

LPVOID LockResource(HGLOBAL data) { return data; }

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* classes) {
  if (classes == nullptr || classes->dwSize != sizeof *classes) return FALSE;
  return TRUE;
}
