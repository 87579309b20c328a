// The MD5 message digest of RFC 1321.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Md5Context {
  uint32_t state[4];  // chaining words A, B, C, D
  uint32_t count[2];  // message length in bits, low word first
  unsigned char buffer[64];
};

void md5_init(Md5Context* context);
void md5_update(Md5Context* context, const void* bytes, size_t length);
// Pads, appends the length, writes the 16-byte digest, then zeroes the
// whole context with a wipe the compiler keeps (SecureZeroMemory): the
// context held the password's bytes.
void md5_final(unsigned char digest[16], Md5Context* context);

// 32 lower-case hexadecimal characters, high half of each byte first, NUL.
void to_hex_lower(const unsigned char bytes[16], char out[33]);
