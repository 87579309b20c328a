// Where a response ends: each case fed whole, one byte at a time, and cut
// in two at every byte, as receives may part it. The page that results
// (header block and decoded body) and how the read ended must be the same
// however the bytes arrive.
#include "web/framing.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The two fields together tell the endings apart: ReadGoesOn with a whole page means that the
// bytes ran out while the reader still waited for more, where on a real connection the close would
// end the response.
struct ReadResult {
  ReadProgress progress;  // after the last byte offered (or where it ended)
  std::string page;
};

// Offers the response in pieces that end at `cuts`, each piece taken as a
// receive would take it (no more than the room given), until the read ends.
ReadResult read_in_pieces(const std::string& response,
                          const std::vector<size_t>& cuts, int32_t capacity) {
  // One byte beyond the capacity, because the terminator goes at page[length] and a full read has
  // a length equal to the capacity: with 64 it lands on index 64. The '#' filling makes a
  // terminator that was not written show up in the check below.
  std::vector<char> page((size_t)capacity + 1, '#');
  ResponseReader reader;
  begin_response_read(&reader, page.data(), capacity);
  ReadProgress progress = ReadGoesOn;
  size_t at = 0;
  // One pass more than there are cuts, the last piece running to the end of the response. A cut at
  // 3 in ten bytes gives the pieces 0 to 3 and 3 to 10; no cuts give a single piece.
  for (size_t i = 0; i <= cuts.size() && progress == ReadGoesOn; ++i) {
    size_t piece_end = i < cuts.size() ? cuts[i] : response.size();
    while (at < piece_end && progress == ReadGoesOn) {
      int32_t room;
      char* space = response_read_space(&reader, &room);
      // With no room n would be 0 and the loop would not advance. Leaving here keeps progress at
      // ReadGoesOn, so a case that expects ReadFull fails instead of hanging.
      if (room <= 0) break;
      size_t n = piece_end - at < (size_t)room ? piece_end - at : (size_t)room;
      memcpy(space, response.data() + at, n);
      at += n;
      // Anything but ReadGoesOn stops both loops, and the rest of the response is not offered.
      // When the response is fed whole, bytes beyond its end arrive in the same receive and the
      // reader itself must drop them; byte by byte they are not even offered.
      progress = take_response_bytes(&reader, (int32_t)n);
    }
  }
  int32_t length = end_response_read(&reader);
  EXPECT_EQ(page[(size_t)length], '\0');
  return {progress, std::string(page.data(), (size_t)length)};
}

// Reads a response of n bytes n + 1 times: whole, a byte at a time, and in two parts at each of
// its n - 1 inner places. The last loop asserts, so the first bad cut ends the check of this
// response and does not repeat the failure for the cuts after it; the caller's next case still
// runs.
void expect_every_cut(const std::string& response, int32_t capacity,
                      ReadProgress progress, const std::string& page) {
  ReadResult whole = read_in_pieces(response, {}, capacity);
  EXPECT_EQ(whole.progress, progress);
  EXPECT_EQ(whole.page, page);
  std::vector<size_t> bytes;
  for (size_t i = 1; i < response.size(); ++i) bytes.push_back(i);
  ReadResult one_by_one = read_in_pieces(response, bytes, capacity);
  EXPECT_EQ(one_by_one.progress, progress) << "one byte a receive";
  EXPECT_EQ(one_by_one.page, page) << "one byte a receive";
  for (size_t cut = 1; cut < response.size(); ++cut) {
    ReadResult parted = read_in_pieces(response, {cut}, capacity);
    ASSERT_EQ(parted.progress, progress) << "cut at byte " << cut;
    ASSERT_EQ(parted.page, page) << "cut at byte " << cut;
  }
}

// Larger than the responses of the cases that use it, so these end by their framing and not by
// ReadFull.
const int32_t kRoomy = 4096;

// The expected ending is that of the bytes given, with no close simulated: a case named for the
// close expects ReadGoesOn.
struct FramingCase {
  const char* name;
  std::string response;
  ReadProgress progress;
  std::string page;  // what the page holds once the read has ended
};

const char kOk[] = "HTTP/1.1 200 OK\r\n";
// Has the blank line that ends the header block, which kOk lacks so that cases can add fields to
// it.
const char kChunkedHead[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(ResponseFraming, WhereEachResponseEnds) {
  const std::string ok = kOk;
  const std::string chunked = kChunkedHead;
  // The header block stays in the page as it was sent, transfer coding included, while chunk
  // sizes, extensions and trailer are taken out of the body and an interim 100 response goes
  // altogether. Chunk sizes are hexadecimal, so a is 10 and B is 11 bytes; 80000000 is one more
  // than a signed 32-bit number holds. A malformed chunk keeps what was decoded before the fault:
  // after size 3 the data abc stays, and the d where the line end belongs stops the read.
  const FramingCase cases[] = {
      {"Content-Length exact", ok + "Content-Length: 5\r\n\r\nhello",
       ReadComplete, ok + "Content-Length: 5\r\n\r\nhello"},
      {"Content-Length with bytes beyond it",
       ok + "Content-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n", ReadComplete,
       ok + "Content-Length: 5\r\n\r\nhello"},
      {"Content-Length 0, nothing after the header block",
       ok + "Content-Length: 0\r\n\r\n", ReadComplete,
       ok + "Content-Length: 0\r\n\r\n"},
      {"field name in lower case, blanks around the value",
       ok + "content-length:   3 \r\n\r\nabc", ReadComplete,
       ok + "content-length:   3 \r\n\r\nabc"},
      {"a list of one repeated length",
       ok + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabcdef",
       ReadComplete, ok + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"lengths that differ: the close ends it",
       ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcdef", ReadGoesOn,
       ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcdef"},
      {"a length that is no number: the close ends it",
       ok + "Content-Length: 3x\r\n\r\nabcdef", ReadGoesOn,
       ok + "Content-Length: 3x\r\n\r\nabcdef"},
      {"a device that closes before its length",
       ok + "Content-Length: 50\r\n\r\nshort", ReadGoesOn,
       ok + "Content-Length: 50\r\n\r\nshort"},
      {"neither length nor chunks: the close ends it",
       ok + "Server: x\r\n\r\n<p>page</p>", ReadGoesOn,
       ok + "Server: x\r\n\r\n<p>page</p>"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhiXX",
       ReadComplete, "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi"},
      {"HTTP/1.0 with a length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi!",
       ReadComplete, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\nstray",
       ReadComplete, "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n"},
      {"an interim 100 before the response",
       "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi",
       ReadComplete, ok + "Content-Length: 2\r\n\r\nhi"},
      {"chunked, sizes in lower and upper case",
       chunked + "5\r\nhello\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n"
                 "0\r\n\r\n",
       ReadComplete, chunked + "hello0123456789ABCDEFGHIJK"},
      {"chunked, sizes with leading zeros",
       chunked + "0005\r\nhello\r\n000\r\n\r\n", ReadComplete,
       chunked + "hello"},
      {"chunked, extensions ignored",
       chunked + "5;name=value\r\nhello\r\n3 ; a=\"q;x\"\r\nabc\r\n0;last\r\n"
                 "\r\n",
       ReadComplete, chunked + "helloabc"},
      {"chunked, the trailer read and dropped",
       chunked + "5\r\nhello\r\n0\r\nX-Checksum: 1234\r\nX-Other: y\r\n\r\n"
                 "after",
       ReadComplete, chunked + "hello"},
      {"chunked, bare LF line ends",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n",
       ReadComplete, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nhello"},
      {"chunked, a zero-length body", chunked + "0\r\n\r\n", ReadComplete,
       chunked},
      {"chunked last of several codings, on two lines, over a length",
       ok + "Content-Length: 99\r\nTransfer-Encoding: gzip\r\n"
            "transfer-encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       ReadComplete,
       ok + "Content-Length: 99\r\nTransfer-Encoding: gzip\r\n"
            "transfer-encoding: CHUNKED\r\n\r\nhi"},
      {"chunked folded onto a second line",
       ok + "Transfer-Encoding:\r\n chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       ReadComplete, ok + "Transfer-Encoding:\r\n chunked\r\n\r\nhi"},
      {"chunked not the last coding: the close ends it",
       ok + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\nhi\r\n", ReadGoesOn,
       ok + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\nhi\r\n"},
      {"chunked in HTTP/1.0: the close ends it",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n",
       ReadGoesOn,
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n"},
      {"a size that is no number", chunked + "5\r\nhello\r\nzz\r\nmore",
       ReadMalformed, chunked + "hello"},
      {"a size line that starts with a blank",
       chunked + "5\r\nhello\r\n 3\r\nabc\r\n0\r\n\r\n", ReadMalformed,
       chunked + "hello"},
      {"a size too large for 31 bits", chunked + "80000000\r\nx",
       ReadMalformed, chunked},
      {"data not followed by its line end",
       chunked + "3\r\nabcdef\r\n0\r\n\r\n", ReadMalformed, chunked + "abc"},
      {"a device that closes in the middle of a chunk",
       chunked + "a\r\nabc", ReadGoesOn, chunked + "abc"},
      {"a device that closes before the last chunk",
       chunked + "3\r\nabc\r\n", ReadGoesOn, chunked + "abc"},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_every_cut(c.response, kRoomy, c.progress, c.page);
  }
}

// A response that fills the buffer is cut there, whatever its framing; a
// chunked one is cut where its decoded page fills the buffer.
TEST(ResponseFraming, ResponseThatFillsTheBufferIsCut) {
  const int32_t capacity = 64;
  std::string long_body(100, 'x');
  std::string head =
      std::string(kOk) + "Content-Length: 100\r\n\r\n";
  // The header block takes 40 bytes, so 24 of the 100 body bytes fit and the announced length is
  // not reached.
  expect_every_cut(head + long_body, capacity, ReadFull,
                   (head + long_body).substr(0, capacity));
  std::string unframed = std::string(kOk) + "\r\n" + long_body;
  expect_every_cut(unframed, capacity, ReadFull, unframed.substr(0, capacity));
  // The 47 bytes of header block leave 17 for decoded data. Ten chunks of four would need 40, and
  // the single chunk further down, hexadecimal 14 or 20 bytes long, gets 17 of its bytes into the
  // page.
  std::string chunked = kChunkedHead;
  std::string body;
  std::string raw = chunked;
  for (int i = 0; i < 10; ++i) {
    raw += "4\r\nabcd\r\n";
    body += "abcd";
  }
  // Four chunks decoded fill 63 bytes; the line end after the fourth takes
  // the last byte of the buffer, and it is no part of the page.
  expect_every_cut(raw + "0\r\n\r\n", capacity, ReadFull,
                   (chunked + body).substr(0, 63));
  // One chunk longer than the room left: its data fills the page whole.
  expect_every_cut(chunked + "14\r\n" + std::string(20, 'y') + "\r\n0\r\n\r\n",
                   capacity, ReadFull,
                   (chunked + std::string(20, 'y')).substr(0, capacity));
  // A header block that never ends.
  std::string endless = std::string(kOk) + std::string(200, 'h');
  // No blank line comes, so the reader is still in the header block when 17 bytes of status line
  // and 47 of the rest have filled the buffer.
  expect_every_cut(endless, capacity, ReadFull, endless.substr(0, capacity));
}

// The last line for the support log says how the read ended.
TEST(ResponseFraming, DescriptionNamesTheFramingAndTheEnd) {
  struct Case {
    std::string response;
    const char* description;
  } cases[] = {
      {std::string(kOk) + "Content-Length: 2\r\n\r\nhi",
       "Response: Content-Length 2, complete"},
      {std::string(kOk) + "Content-Length: 9\r\n\r\nhi",
       "Response: Content-Length 9, ended after 2 body bytes"},
      {std::string(kChunkedHead) + "2\r\nhi\r\n0\r\n\r\n",
       "Response: chunked, complete, 2 body bytes decoded"},
      {std::string(kChunkedHead) + "2\r\nhi\r\nq\r\n",
       "Response: chunked, malformed chunk size or chunk end, 2 body bytes "
       "decoded"},
      {std::string(kOk) + "\r\nhi", "Response: no length, read until the "
                                    "close after 2 body bytes"},
  };
  for (const Case& c : cases) {
    std::vector<char> page(kRoomy + 1);
    ResponseReader reader;
    begin_response_read(&reader, page.data(), kRoomy);
    int32_t room;
    char* space = response_read_space(&reader, &room);
    memcpy(space, c.response.data(), c.response.size());
    take_response_bytes(&reader, (int32_t)c.response.size());
    // Ending the read with no further byte is what a close looks like to the reader: in the second
    // case 9 bytes were announced and 2 came, so the description says where it ended.
    end_response_read(&reader);
    char text[128];
    describe_response_read(&reader, text, sizeof text);
    EXPECT_STREQ(text, c.description);
  }
}

}  // namespace
