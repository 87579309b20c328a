// Reading a typed dotted IPv4 address.
#pragma once

#include <stdint.h>

// Result codes of parse_dotted_address.
enum {
  kAddressParsed = 0,
  kAddressFieldTooLarge = 1,
  kAddressTooManyFields = 2,
  kAddressTooFewFields = 3,
  kAddressBadLength = 4,
  kAddressBadCharacter = 5,
};

// Sets *address to 0, then to the parsed value (host order, first field
// most significant) when the result is kAddressParsed. Fields are split at
// every run of '.' and '*'.
int parse_dotted_address(const char* text, uint32_t* address);
