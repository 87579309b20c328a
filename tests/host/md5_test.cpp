// MD5 (RFC 1321): the appendix A.5 suite, and a differential check against
// Python's hashlib over every length around the 64-byte block boundary,
// with the input fed in pieces of varying size.
#include "web/md5.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Hashes the buffer with a single update and returns 32 hex characters. The 33rd element of the
// array is for the terminator, which the conversion to std::string on return relies on.
std::string md5_hex_of(const void* bytes, size_t length) {
  Md5Context context;
  unsigned char digest[16];
  md5_init(&context);
  md5_update(&context, bytes, length);
  md5_final(digest, &context);
  char hex[33];
  to_hex_lower(digest, hex);
  return hex;
}

// Feeds the input in pieces whose sizes follow `pieces` cyclically.
std::string md5_hex_in_pieces(const std::vector<unsigned char>& input,
                              const std::vector<size_t>& pieces) {
  Md5Context context;
  unsigned char digest[16];
  md5_init(&context);
  size_t done = 0;
  // The loop counts bytes consumed, so the size list repeats as often as needed. Empty input makes
  // no update call, which leaves init followed directly by final. The list must not be empty,
  // since the index is taken modulo its size, and needs a nonzero entry, or done would never
  // advance.
  for (size_t i = 0; done < input.size(); ++i) {
    size_t piece = pieces[i % pieces.size()];
    // Cuts the last piece to what is left: 130 bytes with sizes 1, 63, 64, 7 stand at 128 after
    // three pieces, so the fourth shrinks from 7 to 2.
    if (piece > input.size() - done) piece = input.size() - done;
    md5_update(&context, input.data() + done, piece);
    done += piece;
  }
  md5_final(digest, &context);
  char hex[33];
  to_hex_lower(digest, hex);
  return hex;
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  // RFC 1321 appendix A.5.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567"
       "8901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(md5_hex_of(c.input, strlen(c.input)), c.digest)
        << "input \"" << c.input << "\"";
  }
}

TEST(Md5, FinalZeroesTheWholeContext) {
  Md5Context context;
  unsigned char digest[16];
  md5_init(&context);
  // The 21 characters leave out the terminator and do not fill a 64-byte block, so no full block
  // exists before md5_final pads the message.
  md5_update(&context, "secret:realm:password", 21);
  md5_final(digest, &context);
  // Viewing the object as raw bytes covers every field and any padding without naming the members.
  const unsigned char* raw = (const unsigned char*)&context;
  for (size_t i = 0; i < sizeof context; ++i) {
    ASSERT_EQ(raw[i], 0) << "byte " << i << " of the context";
  }
}

TEST(Md5, HexIsLowerCaseHighHalfFirst) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i)
    bytes[i] = (unsigned char)(i * 17);  // 00 11 .. ff
  // Multiples of 17 have two equal hex digits, so swapped halves would go unnoticed in them. These
  // three bytes have unequal halves, and 0x0f also shows that a leading zero is kept.
  bytes[1] = 0x0f;
  bytes[2] = 0xf0;
  bytes[3] = 0xa5;
  char hex[33];
  // With no zero byte left in the buffer, the comparison can pass only if to_hex_lower writes the
  // terminator itself.
  memset(hex, 'X', sizeof hex);
  to_hex_lower(bytes, hex);
  EXPECT_STREQ(hex, "000ff0a5445566778899aabbccddeeff");
}

// Inputs: every length from 0 to 200, and a few large ones, filled from a
// fixed-seed generator; each is hashed whole and in uneven pieces.
std::vector<std::vector<unsigned char>> differential_inputs() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  // 511 to 513 straddle eight full blocks, 4095 is one byte short of 64 blocks, and 65539 needs
  // more than 16 bits for its length.
  const size_t large[] = {511, 512, 513, 4095, 65536 + 3, 1000000};
  for (size_t n : large) lengths.push_back(n);

  std::vector<std::vector<unsigned char>> inputs;
  uint32_t seed = 0x2545f491u;
  for (size_t n : lengths) {
    std::vector<unsigned char> input(n);
    for (size_t i = 0; i < n; ++i) {
      // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. The seed
      // carries on from one input to the next. The byte comes from bits 16 to 23 because the low
      // bits of such a generator repeat after short periods.
      seed = seed * 1103515245u + 12345u;
      input[i] = (unsigned char)(seed >> 16);
    }
    inputs.push_back(input);
  }
  return inputs;
}

// Runs Python's hashlib over the inputs (4-byte little-endian length, then
// the bytes) and returns one hex digest per input.
std::vector<std::string> hashlib_digests(
    const std::vector<std::vector<unsigned char>>& inputs) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char directory[] = "/tmp/md5_test_XXXXXX";
  if (!mkdtemp(directory)) return {};
  std::string data_path = std::string(directory) + "/inputs.bin";
  std::string script_path = std::string(directory) + "/digest.py";

  FILE* data = fopen(data_path.c_str(), "wb");
  if (!data) return {};
  for (const auto& input : inputs) {
    // Shifting out the low byte first gives the same file on any host byte order: 513 is stored as
    // 01 02 00 00.
    unsigned char length[4];
    for (int i = 0; i < 4; ++i)
      length[i] = (unsigned char)(input.size() >> (8 * i));
    fwrite(length, 1, 4, data);
    if (!input.empty()) fwrite(input.data(), 1, input.size(), data);
  }
  // Closing flushes the buffered records; Python would otherwise read a truncated file.
  fclose(data);

  FILE* script = fopen(script_path.c_str(), "w");
  if (!script) return {};
  fputs(
      "import hashlib, sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "at = 0\n"
      "while at < len(data):\n"
      "    n = int.from_bytes(data[at:at + 4], 'little')\n"
      "    at += 4\n"
      "    print(hashlib.md5(data[at:at + n]).hexdigest())\n"
      "    at += n\n",
      script);
  fclose(script);

  std::string command = "python3 " + script_path + " " + data_path;
  std::vector<std::string> digests;
  FILE* output = popen(command.c_str(), "r");
  if (output) {
    char line[64];
    // Reads at most one line more than there are inputs, so surplus output still shows up as a
    // wrong count in the caller. A digest line is 32 characters and a line end, well within the
    // 64-byte buffer.
    while (digests.size() <= inputs.size() &&
           fgets(line, sizeof line, output)) {
      line[strcspn(line, "\r\n")] = '\0';
      digests.push_back(line);
    }
    pclose(output);
  }
  unlink(data_path.c_str());
  unlink(script_path.c_str());
  rmdir(directory);
  return digests;
}

TEST(Md5, AgreesWithPythonHashlibAroundBlockBoundaries) {
  std::vector<std::vector<unsigned char>> inputs = differential_inputs();
  std::vector<std::string> expected = hashlib_digests(inputs);
  // Must stop the test here, because the loop below indexes expected by input number. Failures in
  // hashlib_digests also arrive as a short or empty list.
  ASSERT_EQ(expected.size(), inputs.size())
      << "python3 with hashlib must be on PATH";

  // Running totals are 1, 64, 128, 135, 200, 328 and 331: the pieces complete a block exactly,
  // supply whole blocks, and start or end inside one. As 331 is 11 past a multiple of 64, the next
  // round meets the boundaries at other offsets.
  const std::vector<size_t> uneven = {1, 63, 64, 7, 65, 128, 3};
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& input = inputs[i];
    EXPECT_EQ(md5_hex_of(input.data(), input.size()), expected[i])
        << "length " << input.size();
    EXPECT_EQ(md5_hex_in_pieces(input, uneven), expected[i])
        << "length " << input.size() << " in pieces";
  }
}

}  // namespace
