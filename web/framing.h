// Where a response ends (RFC 9112 section 6.3), so that the exchange stops
// reading there instead of waiting for a device that keeps its connection
// open: after the header block and Content-Length body bytes, after the
// last chunk of a chunked body (decoded as it arrives), or, with neither,
// at the close. The page that results is what every reader of a page
// expects: the header block and the body as one text, NUL-terminated.
#pragma once

#include <stdint.h>

// How the body of the response is delimited, once its header block is in.
enum BodyFraming {
  FramingHeaderPending,  // the header block has not ended yet
  FramingNoBody,         // 204 and 304: the header block is all
  FramingLength,         // Content-Length
  FramingChunked,        // Transfer-Encoding ending in chunked
  FramingClose,          // neither: the body runs to the close
};

// Whether the read goes on, and why it ended.
enum ReadProgress {
  ReadGoesOn,
  ReadComplete,   // the response has ended where its framing says
  ReadMalformed,  // a chunk size or chunk end that cannot be read
  ReadFull,       // the page buffer is full: the response is cut there
};

// The receive of one response into the page buffer. The buffer holds the
// page so far (header block and decoded body), then, for a chunked body,
// the raw bytes not yet decoded (a chunk-size line or trailer line that
// has not ended yet).
struct ResponseReader {
  char* page;
  int32_t capacity;    // the page buffer holds capacity + 1 bytes
  int32_t received;    // bytes in the buffer, raw tail included
  int32_t decoded;     // the page so far
  int32_t line_start;  // header block: the start of the line being read
  int32_t header_end;  // past the header block's empty line, once in
  BodyFraming framing;
  int64_t content_length;  // FramingLength: as announced
  int chunk_part;          // FramingChunked: which part is read next
  uint32_t chunk_left;     // FramingChunked: bytes of the chunk to come
  ReadProgress progress;
};

void begin_response_read(ResponseReader* reader, char* page, int32_t capacity);

// Where the next receive goes and the most it may take (0 once the read
// has ended).
char* response_read_space(const ResponseReader* reader, int32_t* room);

// Takes `count` bytes just received at the space given.
ReadProgress take_response_bytes(ResponseReader* reader, int32_t count);

// Ends the read, complete or not (a close, an error, a cancel): the page's
// length, with the page NUL-terminated there. A raw tail that was never
// decoded is not part of it.
int32_t end_response_read(ResponseReader* reader);

// One line for the trace: the framing and how the read ended.
void describe_response_read(const ResponseReader* reader, char* out, int size);
