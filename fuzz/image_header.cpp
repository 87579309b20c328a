// Fuzzes the embedded image's header as start-up reads it: the copy of
// its first 128 bytes, the version text (bytes 92 to 127 up to the first
// zero byte) and the model identification. Start-up refuses an image
// shorter than its header, so shorter inputs are skipped. The image is an
// exact copy of the input, so that a read past its end is caught.
#include <string.h>

#include <vector>

#include "base/session.h"
#include "app/startup.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof image_header.bytes) return 0;
  std::vector<unsigned char> image(data, data + size);
  firmware.bytes = image.data();
  firmware.size = (uint32_t)image.size();
  settings.device_class = Adapter;
  memset(settings.model_name, 0x55, sizeof settings.model_name);

  take_image_header();
  identify_image(&image_header);

  FUZZ_REQUIRE(memcmp(image_header.bytes, data, sizeof image_header.bytes) == 0);
  size_t version_length = strnlen((const char*)data + 92, 36);
  FUZZ_REQUIRE(strlen(version_text()) == version_length);
  FUZZ_REQUIRE(memcmp(version_text(), data + 92, version_length) == 0);
  size_t model_length = strnlen(settings.model_name, sizeof settings.model_name);
  FUZZ_REQUIRE(model_length > 0 && model_length < sizeof settings.model_name);
  FUZZ_REQUIRE(settings.device_class == Adapter ||
               settings.device_class == Phone);
  firmware.bytes = nullptr;
  firmware.size = 0;
  return 0;
}
