// Fuzzes a device's response as the exchange reads it into the page
// buffer: the status classification (and the challenge it may parse) and
// the scrape of the five labelled values. When the input's first byte is
// odd the response is repeated to fill the buffer to its full capacity, so
// that every scan runs up to the buffer's last byte. Each value must stay
// within its bound; a classification is one of the five results.
#include <string.h>

#include "base/session.h"
#include "fuzz/fuzz_support.h"
#include "web/challenge.h"
#include "web/digest.h"
#include "web/http.h"
#include "web/status_page.h"

namespace {

// The page as the exchange leaves it: at most the capacity, then a NUL.
size_t fill_page(const uint8_t* data, size_t size) {
  bool fill_to_capacity = size > 0 && (data[0] & 1);
  size_t length = size < (size_t)kPageCapacity ? size : (size_t)kPageCapacity;
  memcpy(page_buffer, data, length);
  if (fill_to_capacity && length > 0) {
    for (size_t at = length; at < (size_t)kPageCapacity; at += length) {
      size_t piece = (size_t)kPageCapacity - at < length
                         ? (size_t)kPageCapacity - at
                         : length;
      memcpy(page_buffer + at, data, piece);
    }
    length = kPageCapacity;
  }
  page_buffer[length] = '\0';
  return length;
}

void scrape_into(const char* label, char* field) {
  char* found = scrape_labelled_value(page_buffer, label, field, 127);
  FUZZ_REQUIRE(found == nullptr || found == field);
  FUZZ_REQUIRE(strlen(field) <= 127);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fill_page(data, size);
  memset(&digest_state, 0, sizeof digest_state);
  memset(&device_info, 0, sizeof device_info);

  ResponseStatus kind = classify_response(page_buffer, &digest_state);
  FUZZ_REQUIRE(kind >= StatusNotHttp11 && kind <= StatusOther);
  if (kind == StatusChallenge) {  // only a 401 of HTTP/1.1 with a challenge
    FUZZ_REQUIRE(strncmp(page_buffer, "HTTP/1.1", 8) == 0);
    FUZZ_REQUIRE(strstr(page_buffer, "401") != nullptr);
    FUZZ_REQUIRE(find_challenge_lines(page_buffer) != nullptr);
  }

  scrape_into("Product Name:", device_info.product_name);
  scrape_into("MAC Address:", device_info.mac_address);
  scrape_into("Software Version:", device_info.software_version);
  scrape_into("Hardware Version:", device_info.hardware_version);
  scrape_into("Serial Number:", device_info.serial_number);
  return 0;
}
