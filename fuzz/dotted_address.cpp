// Fuzzes the reader of a typed dotted IPv4 address (the address dialog
// reads at most a short text; inputs over 64 bytes add nothing). The
// result is one of its six codes; the address is 0 unless it parsed, and
// a text that parsed is 7 to 15 characters of digits, '.' and '*'.
#include <string.h>

#include "app/address.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  std::string text = input_text(data, size);
  uint32_t address = 0xdeadbeef;
  int result = parse_dotted_address(text.c_str(), &address);
  FUZZ_REQUIRE(result >= kAddressParsed && result <= kAddressBadCharacter);
  if (result != kAddressParsed) {
    FUZZ_REQUIRE(address == 0);
    return 0;
  }
  FUZZ_REQUIRE(text.size() >= 7 && text.size() <= 15);
  FUZZ_REQUIRE(text.find_first_not_of("0123456789.*") == std::string::npos);
  return 0;
}
