// Bounded text helpers for the fixed-size buffers of the wizard.
#include "base/text.h"

#include <stdio.h>

// Copies text within bounds, compares it with only ASCII letters folded, and prints addresses,
// keeping no state. Both copies share this loop, and both comparisons fold through lower_ascii.
size_t copy_text_n(char* dst, size_t size, const char* src, size_t count) {
  if (size == 0) return 0;
  size_t n = 0;
  // Testing count before src[n] lets src lack a NUL; size 5 cuts "abcdef" to "abcd".
  while (n + 1 < size && n < count && src[n] != '\0') {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = '\0';
  return n;
}

size_t copy_text(char* dst, size_t size, const char* src) {
  // The largest size_t, so only size or the NUL ends the copy.
  return copy_text_n(dst, size, src, (size_t)-1);
}

int lower_ascii(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool equal_ignoring_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int ca = lower_ascii((unsigned char)*a),
        cb = lower_ascii((unsigned char)*b);
    if (ca != cb) return false;
    // A shorter string has already failed above, its NUL differing from the other's character.
    if (ca == '\0') return true;
  }
}

bool starts_with_ignoring_case(const char* text, size_t length,
                               const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    // The length test comes first, so text needs no NUL.
    if (i >= length || lower_ascii((unsigned char)text[i]) !=
                           lower_ascii((unsigned char)prefix[i]))
      return false;
  }
  return true;
}

char* format_address(char* dst, size_t size, unsigned int address) {
  snprintf(dst, size, "%u.%u.%u.%u", (address >> 24) & 0xff,
           (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
  return dst;
}
