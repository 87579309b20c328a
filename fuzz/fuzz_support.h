// What the fuzz targets share: a property check that stops the run as a
// crash (so that libFuzzer keeps the input), and NUL-terminated copies of
// an input for parsers that read C text.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define FUZZ_REQUIRE(condition)                                        \
  do {                                                                 \
    if (!(condition)) {                                                \
      fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__,        \
              __LINE__, #condition);                                   \
      abort();                                                         \
    }                                                                  \
  } while (0)

// The input as text: everything up to its first zero byte.
inline std::string input_text(const uint8_t* data, size_t size) {
  const void* zero = memchr(data, 0, size);
  size_t length = zero ? (size_t)((const uint8_t*)zero - data) : size;
  return std::string((const char*)data, length);
}

// Whether the text holds a control character (C0 or DEL).
inline bool has_control_character(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}
