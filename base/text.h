// Bounded text helpers for the fixed-size buffers of the wizard.
#pragma once

#include <stddef.h>

// Copies at most size - 1 characters of src into dst and NUL-terminates it
// (nothing is written when size is 0). Returns the number of characters
// copied. A longer src is cut.
size_t copy_text(char* dst, size_t size, const char* src);

// Like copy_text, but copies at most `count` characters of src.
size_t copy_text_n(char* dst, size_t size, const char* src, size_t count);

// ASCII letters to lower case; every other value unchanged (no locale).
int lower_ascii(int c);

// Equal but for the case of ASCII letters.
bool equal_ignoring_case(const char* a, const char* b);

// Whether the `length` characters at `text` begin with `prefix`, in any
// letter case of ASCII letters.
bool starts_with_ignoring_case(const char* text, size_t length,
                               const char* prefix);

// Writes the address (host order) as "%u.%u.%u.%u", most significant byte
// first. Returns dst.
char* format_address(char* dst, size_t size, unsigned int address);
