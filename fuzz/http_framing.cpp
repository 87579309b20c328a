// Fuzzes where a response ends: the reader of the header block, the
// Content-Length and Transfer-Encoding fields and the chunked decoder. The
// same bytes must give the same page and the same ending however the
// receives part them, the page must stay within its capacity and be
// NUL-terminated, and an unchunked page must be bytes of the response as
// they came. The first input byte sets the capacity and the second the
// size of the pieces.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "web/framing.h"

namespace {

struct Read {
  ReadProgress progress;
  BodyFraming framing;
  std::string page;
};

Read read_in_pieces(const uint8_t* data, size_t size, int32_t capacity,
                    size_t piece) {
  std::vector<char> page((size_t)capacity + 1);
  ResponseReader reader;
  begin_response_read(&reader, page.data(), capacity);
  ReadProgress progress = ReadGoesOn;
  for (size_t at = 0; at < size && progress == ReadGoesOn;) {
    int32_t room;
    char* space = response_read_space(&reader, &room);
    FUZZ_REQUIRE(room > 0);
    size_t n = size - at;
    if (piece && n > piece) n = piece;
    if (n > (size_t)room) n = (size_t)room;
    memcpy(space, data + at, n);
    at += n;
    progress = take_response_bytes(&reader, (int32_t)n);
    FUZZ_REQUIRE(reader.received <= capacity);
    FUZZ_REQUIRE(reader.decoded <= reader.received);
  }
  int32_t length = end_response_read(&reader);
  FUZZ_REQUIRE(length >= 0 && length <= capacity);
  FUZZ_REQUIRE(page[(size_t)length] == '\0');
  return {progress, reader.framing, std::string(page.data(), (size_t)length)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t capacity = 8 + data[0] * 32;
  size_t piece = 1 + data[1] % 13;
  data += 2;
  size -= 2;
  Read whole = read_in_pieces(data, size, capacity, 0);
  Read parted = read_in_pieces(data, size, capacity, piece);
  FUZZ_REQUIRE(whole.progress == parted.progress);
  FUZZ_REQUIRE(whole.page == parted.page);
  // Without chunks the page is a run of the response's bytes as they came
  // (its start, or what follows the interim responses dropped before it).
  FUZZ_REQUIRE(whole.framing == parted.framing);
  if (whole.framing != FramingChunked)
    FUZZ_REQUIRE(std::string((const char*)data, size).find(whole.page) !=
                 std::string::npos);
  return 0;
}
