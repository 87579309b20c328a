// The MD5 message digest of RFC 1321, for the HTTP Digest responses.
// Words are read from and written to bytes little-endian with shifts
// (RFC 1321 section 2: "a sequence of bytes can be interpreted as a
// sequence of 32-bit words ... low-order byte first"), never by casting
// the buffer.
#include "web/md5.h"

#include <string.h>

#include "app/platform/platform.h"

static uint32_t rotate_left(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

static uint32_t get_le32(const unsigned char* bytes) {
  return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) |
         ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
}

static void put_le32(unsigned char* bytes, uint32_t value) {
  bytes[0] = (unsigned char)(value & 0xff);
  bytes[1] = (unsigned char)((value >> 8) & 0xff);
  bytes[2] = (unsigned char)((value >> 16) & 0xff);
  bytes[3] = (unsigned char)((value >> 24) & 0xff);
}

// RFC 1321 section 3.4: the four auxiliary functions.
static uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (~x & z);
}
static uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) {
  return (x & z) | (y & ~z);
}
static uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
static uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (x | ~z);
}

// RFC 1321 section 3.4: T[i] = floor(2^32 * abs(sin(i))), i = 1..64.
static const uint32_t kSineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Shift amounts of the four rounds, four per round.
static const int kShifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// RFC 1321 section 3.4: one 16-word block into the chaining words.
static void md5_transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = get_le32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t mixed;
    int word;
    switch (round) {
      case 0:
        mixed = md5_f(b, c, d);
        word = i;
        break;
      case 1:
        mixed = md5_g(b, c, d);
        word = (5 * i + 1) & 15;
        break;
      case 2:
        mixed = md5_h(b, c, d);
        word = (3 * i + 5) & 15;
        break;
      default:
        mixed = md5_i(b, c, d);
        word = (7 * i) & 15;
        break;
    }
    uint32_t sum = a + mixed + x[word] + kSineTable[i];
    uint32_t next_b = b + rotate_left(sum, kShifts[round][i & 3]);
    a = d;
    d = c;
    c = b;
    b = next_b;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;

  // The expanded block is message material: leave none of it on the stack.
  // A wipe the compiler keeps, though nothing reads x again.
  SecureZeroMemory(x, sizeof x);
}

void md5_init(Md5Context* context) {
  // RFC 1321 section 3.3: the initial chaining words.
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
  memset(context->buffer, 0, sizeof context->buffer);
}

void md5_update(Md5Context* context, const void* bytes, size_t length) {
  if (length == 0) return;  // bytes may then be null
  const unsigned char* input = (const unsigned char*)bytes;
  size_t used = (context->count[0] >> 3) & 63;

  // The bit count is 64 bits in two words; RFC 1321 section 3.2 keeps only
  // its low 64 bits, so the carry out of the high word is dropped.
  uint64_t bits = ((uint64_t)context->count[1] << 32) | context->count[0];
  bits += (uint64_t)length << 3;
  context->count[0] = (uint32_t)(bits & 0xffffffffu);
  context->count[1] = (uint32_t)(bits >> 32);

  size_t done = 0;
  if (used > 0) {
    size_t room = 64 - used;
    if (length < room) {
      memcpy(context->buffer + used, input, length);
      return;
    }
    memcpy(context->buffer + used, input, room);
    md5_transform(context->state, context->buffer);
    done = room;
  }
  while (length - done >= 64) {
    md5_transform(context->state, input + done);
    done += 64;
  }
  memcpy(context->buffer, input + done, length - done);
}

void md5_final(unsigned char digest[16], Md5Context* context) {
  // RFC 1321 sections 3.1 and 3.2: a 1 bit, zeros up to 56 bytes modulo
  // 64, then the original length in bits, low word first.
  unsigned char length_bytes[8];
  put_le32(length_bytes, context->count[0]);
  put_le32(length_bytes + 4, context->count[1]);

  static const unsigned char kPadding[64] = {0x80};
  size_t used = (context->count[0] >> 3) & 63;
  size_t pad = used < 56 ? 56 - used : 120 - used;
  md5_update(context, kPadding, pad);
  md5_update(context, length_bytes, 8);

  // RFC 1321 section 3.5: A, B, C, D, each low-order byte first.
  for (int i = 0; i < 4; ++i) put_le32(digest + 4 * i, context->state[i]);

  SecureZeroMemory(context, sizeof *context);
}

void to_hex_lower(const unsigned char bytes[16], char out[33]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[(bytes[i] >> 4) & 15];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[32] = '\0';
}
