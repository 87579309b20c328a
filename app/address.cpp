// Reading a typed dotted IPv4 address into a host-order number.
#include "app/address.h"

#include <string.h>

// Two passes: the first refuses a wrong length or character, the second gathers the fields. Every
// failure leaves *address at 0.
int parse_dotted_address(const char* text, uint32_t* address) {
  *address = 0;
  size_t length = strlen(text);
  if (length < 7 || length > 15) return kAddressBadLength;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!(c >= '0' && c <= '9') && c != '.' && c != '*')
      return kAddressBadCharacter;
  }
  uint32_t bytes[4];
  int fields = 0;
  size_t i = 0;
  while (i < length) {
    // Separators yield no field of their own, so leading, trailing or doubled ones are harmless:
    // "1..2*3.4" gives 0x01020304.
    if (text[i] == '.' || text[i] == '*') {
      ++i;
      continue;
    }
    // Tested before the digits are read, so bytes never gets a fifth entry.
    if (fields == 4) return kAddressTooManyFields;
    // At most 15 digits, so the value cannot overflow 64 bits.
    uint64_t value = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + (uint64_t)(text[i++] - '0');
    if (value > 255) return kAddressFieldTooLarge;
    bytes[fields++] = (uint32_t)value;
  }
  if (fields < 4) return kAddressTooFewFields;
  *address = bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  return kAddressParsed;
}
