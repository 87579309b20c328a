// The end of a response (see framing.h). The header block is read line by
// line as it arrives; once its empty line is in, its status line and its
// Content-Length and Transfer-Encoding fields say how the body ends (RFC
// 9112 section 6.3). A chunked body (RFC 9112 section 7.1) is decoded in
// place: each chunk's data moves down over the size lines and line ends
// before it, so the page never needs more room than the raw bytes did.
#include "web/framing.h"

#include <stdio.h>
#include <string.h>

#include "base/text.h"
#include "web/header_lines.h"

namespace {

// The parts of a chunked body, in the order they come.
enum ChunkPart { ChunkSizeLine, ChunkData, ChunkDataEnd, ChunkTrailer };

// A chunk size fits 31 bits; a chunk-size line (its extensions included)
// fits kMaxChunkLine bytes. Neither limit is met by any page a device
// serves, and both keep a hostile size line from filling the buffer.
const uint32_t kMaxChunkSize = 0x7fffffff;
const int32_t kMaxChunkLine = 4096;

// The largest Content-Length read as a number; a longer one is read as a
// field that cannot be trusted.
const int64_t kMaxContentLength = (int64_t)1 << 40;

struct HeaderFraming {
  bool http10;             // the status line says HTTP/1.0
  int status;              // the status code, -1 when there is none
  bool transfer_encoding;  // a Transfer-Encoding field is present
  bool chunked_last;       // and its last coding is chunked
  bool length_seen;
  bool length_valid;
  int64_t length;
};

bool is_hex_digit(char c, uint32_t* value) {
  if (c >= '0' && c <= '9')
    *value = (uint32_t)(c - '0');
  else if (c >= 'a' && c <= 'f')
    *value = (uint32_t)(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    *value = (uint32_t)(c - 'A' + 10);
  else
    return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_control(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// The next element of a comma-separated field value (RFC 9110 section
// 5.6.1), its blanks trimmed, from *at up to end; false when none is left.
// Empty elements are passed over.
bool next_list_element(const char** at, const char* end, const char** start,
                       const char** stop) {
  while (*at < end) {
    const char* comma = (const char*)memchr(*at, ',', (size_t)(end - *at));
    const char* element_end = comma ? comma : end;
    *start = *at;
    *stop = element_end;
    *at = comma ? comma + 1 : end;
    while (*start < *stop && is_header_blank(**start)) ++*start;
    while (*stop > *start && is_header_blank((*stop)[-1])) --*stop;
    if (*start < *stop) return true;
  }
  return false;
}

// "HTTP/x.y" then blanks and a three-digit status code.
void read_status_line(const char* line, const char* end, HeaderFraming* out) {
  out->http10 = (size_t)(end - line) >= 8 && memcmp(line, "HTTP/1.0", 8) == 0;
  out->status = -1;
  const char* at = line;
  while (at < end && !is_blank(*at)) ++at;
  while (at < end && is_blank(*at)) ++at;
  if (end - at >= 3 && at[0] >= '0' && at[0] <= '9' && at[1] >= '0' &&
      at[1] <= '9' && at[2] >= '0' && at[2] <= '9')
    out->status = (at[0] - '0') * 100 + (at[1] - '0') * 10 + (at[2] - '0');
}

// RFC 9110 section 8.6: a list of one repeated value is that value;
// anything else that is not a plain decimal number makes the field one
// the body cannot be delimited by.
void read_content_length(const char* value, const char* end,
                         HeaderFraming* out) {
  const char *start, *stop;
  while (next_list_element(&value, end, &start, &stop)) {
    int64_t length = 0;
    bool digits = true;
    for (const char* at = start; at < stop && digits; ++at) {
      digits = *at >= '0' && *at <= '9' && length <= kMaxContentLength;
      if (digits) length = length * 10 + (*at - '0');
    }
    if (!digits || length > kMaxContentLength ||
        (out->length_seen && length != out->length))
      out->length_valid = false;
    out->length_seen = true;
    out->length = length;
  }
}

void read_transfer_encoding(const char* value, const char* end,
                            HeaderFraming* out) {
  out->transfer_encoding = true;
  const char *start, *stop;
  while (next_list_element(&value, end, &start, &stop)) {
    out->chunked_last =
        stop - start == 7 &&
        starts_with_ignoring_case(start, (size_t)(stop - start), "chunked");
  }
}

HeaderFraming read_header_block(const char* block, const char* end) {
  HeaderFraming framing = {false, -1, false, false, false, true, 0};
  const char* line_end = header_line_end(block, end);
  read_status_line(block, line_end, &framing);
  for (const char* line = next_header_line(line_end, end);
       !is_empty_header_line(line, end);
       line = next_header_line(line_end, end)) {
    line_end = header_line_end(line, end);
    if (const char* value =
            header_field_value(line, line_end, "Content-Length")) {
      read_content_length(value, line_end, &framing);
    } else if (const char* coding =
                   header_field_value(line, line_end, "Transfer-Encoding")) {
      read_transfer_encoding(coding, line_end, &framing);
    }
  }
  return framing;
}

// RFC 9112 section 6.3, in its order: no body after 204 and 304; a
// Transfer-Encoding overrides a Content-Length and delimits the body only
// when chunked is its last coding (and never in an HTTP/1.0 message,
// section 6.1); then a valid Content-Length; else the close.
BodyFraming choose_framing(const HeaderFraming& header) {
  if (header.status == 204 || header.status == 304) return FramingNoBody;
  if (header.transfer_encoding)
    return header.chunked_last && !header.http10 ? FramingChunked
                                                 : FramingClose;
  if (header.length_seen && header.length_valid) return FramingLength;
  return FramingClose;
}

// An interim response (RFC 9110 section 15.2: a client must be ready for
// any number of them before the final one), never 101, which only a
// request to switch protocols brings.
bool is_interim(const HeaderFraming& header) {
  return header.status >= 100 && header.status <= 199 && header.status != 101;
}

// A chunk-size line without its line end: 1*HEXDIG, blanks, then ";" and
// extensions that are ignored (RFC 9112 section 7.1.1), nothing else.
bool read_chunk_size(const char* line, const char* end, uint32_t* size) {
  if (end > line && end[-1] == '\r') --end;
  uint64_t value = 0;
  const char* at = line;
  for (uint32_t digit; at < end && is_hex_digit(*at, &digit); ++at) {
    value = value * 16 + digit;
    if (value > kMaxChunkSize) return false;
  }
  if (at == line) return false;
  while (at < end && is_blank(*at)) ++at;
  if (at < end && *at != ';') return false;
  for (; at < end; ++at)
    if (is_control((unsigned char)*at)) return false;
  *size = (uint32_t)value;
  return true;
}

// Whether the start of a chunk-size line whose end has not come yet can
// still become one.
bool chunk_size_may_follow(const char* line, int32_t length) {
  uint32_t digit;
  if (length > kMaxChunkLine || !is_hex_digit(line[0], &digit)) return false;
  for (int32_t i = 1; i < length; ++i) {
    unsigned char c = (unsigned char)line[i];
    if (c == '\r' ? i != length - 1 : is_control(c)) return false;
  }
  return true;
}

class ChunkDecoder {
 public:
  explicit ChunkDecoder(ResponseReader* reader)
      : reader_(reader), at_(reader->decoded) {}

  // Decodes what has arrived, then moves the raw bytes left over down to
  // the end of the page.
  ReadProgress run() {
    ReadProgress progress = ReadGoesOn;
    while (progress == ReadGoesOn && at_ < reader_->received) {
      if (!step(&progress)) break;
    }
    int32_t tail = progress == ReadGoesOn ? reader_->received - at_ : 0;
    memmove(reader_->page + reader_->decoded, reader_->page + at_,
            (size_t)tail);
    reader_->received = reader_->decoded + tail;
    return progress;
  }

 private:
  // One part read, or false when it has not all arrived yet.
  bool step(ReadProgress* progress) {
    char* raw = reader_->page + at_;
    int32_t available = reader_->received - at_;
    switch ((ChunkPart)reader_->chunk_part) {
      case ChunkData:
        return take_data(raw, available);
      case ChunkDataEnd:
        return take_data_end(raw, available, progress);
      case ChunkSizeLine:
        return take_size_line(raw, available, progress);
      case ChunkTrailer:
        return take_trailer_line(raw, available, progress);
    }
    return false;
  }

  bool take_data(const char* raw, int32_t available) {
    int32_t n = reader_->chunk_left < (uint32_t)available
                    ? (int32_t)reader_->chunk_left
                    : available;
    memmove(reader_->page + reader_->decoded, raw, (size_t)n);
    reader_->decoded += n;
    at_ += n;
    reader_->chunk_left -= (uint32_t)n;
    if (reader_->chunk_left == 0) reader_->chunk_part = ChunkDataEnd;
    return true;
  }

  // The CR LF (or bare LF) after a chunk's data.
  bool take_data_end(const char* raw, int32_t available,
                     ReadProgress* progress) {
    int32_t length = raw[0] == '\n' ? 1 : raw[0] == '\r' ? 2 : 0;
    if (length == 2 && available < 2) return false;
    if (length == 0 || (length == 2 && raw[1] != '\n')) {
      *progress = ReadMalformed;
      return false;
    }
    at_ += length;
    reader_->chunk_part = ChunkSizeLine;
    return true;
  }

  bool take_size_line(const char* raw, int32_t available,
                      ReadProgress* progress) {
    const char* line_end = (const char*)memchr(raw, '\n', (size_t)available);
    uint32_t size;
    if (!line_end) {
      if (!chunk_size_may_follow(raw, available)) *progress = ReadMalformed;
      return false;
    }
    if (!read_chunk_size(raw, line_end, &size)) {
      *progress = ReadMalformed;
      return false;
    }
    at_ += (int32_t)(line_end + 1 - raw);
    reader_->chunk_left = size;
    reader_->chunk_part = size == 0 ? ChunkTrailer : ChunkData;
    return true;
  }

  // The trailer's fields are read and dropped; its empty line ends the
  // response.
  bool take_trailer_line(const char* raw, int32_t available,
                         ReadProgress* progress) {
    const char* line_end = (const char*)memchr(raw, '\n', (size_t)available);
    if (!line_end) return false;
    bool empty = line_end == raw || (line_end == raw + 1 && raw[0] == '\r');
    at_ += (int32_t)(line_end + 1 - raw);
    if (empty) *progress = ReadComplete;
    return !empty;
  }

  ResponseReader* reader_;
  int32_t at_;  // the first raw byte not yet read
};

// The page has grown to `received`: with a length, the body ends after it.
ReadProgress check_length(ResponseReader* reader) {
  int64_t end = (int64_t)reader->header_end + reader->content_length;
  if (reader->received < end) return ReadGoesOn;
  reader->received = (int32_t)end;  // anything after it is not this response
  return ReadComplete;
}

ReadProgress read_body(ResponseReader* reader) {
  switch (reader->framing) {
    case FramingChunked:
      return ChunkDecoder(reader).run();
    case FramingLength: {
      ReadProgress progress = check_length(reader);
      reader->decoded = reader->received;
      return progress;
    }
    case FramingNoBody:
      reader->received = reader->decoded = reader->header_end;
      return ReadComplete;
    case FramingClose:
    case FramingHeaderPending:
      reader->decoded = reader->received;
      break;
  }
  return ReadGoesOn;
}

// Looks for the empty line that ends the header block in what has arrived
// since `from`; once it is in, the framing is chosen. An interim response
// is dropped whole and the search starts again after it.
void read_header(ResponseReader* reader, int32_t from) {
  for (int32_t i = from; i < reader->received; ++i) {
    if (reader->page[i] != '\n') continue;
    int32_t line_length = i - reader->line_start;
    bool empty = line_length == 0 ||
                 (line_length == 1 && reader->page[reader->line_start] == '\r');
    reader->line_start = i + 1;
    if (!empty) continue;
    HeaderFraming header =
        read_header_block(reader->page, reader->page + i + 1);
    if (is_interim(header)) {
      int32_t rest = reader->received - (i + 1);
      memmove(reader->page, reader->page + i + 1, (size_t)rest);
      reader->received = reader->decoded = rest;
      reader->line_start = 0;
      i = -1;
      continue;
    }
    reader->header_end = i + 1;
    reader->framing = choose_framing(header);
    reader->content_length = header.length;
    reader->decoded = reader->header_end;
    return;
  }
  reader->decoded = reader->received;
}

}  // namespace

void begin_response_read(ResponseReader* reader, char* page, int32_t capacity) {
  memset(reader, 0, sizeof *reader);
  reader->page = page;
  reader->capacity = capacity;
  reader->framing = FramingHeaderPending;
  reader->chunk_part = ChunkSizeLine;
  reader->progress = ReadGoesOn;
  page[0] = '\0';
}

char* response_read_space(const ResponseReader* reader, int32_t* room) {
  *room = 0;
  if (reader->progress != ReadGoesOn) return reader->page + reader->received;
  int64_t limit = reader->capacity;
  if (reader->framing == FramingLength &&
      reader->header_end + reader->content_length < limit)
    limit = reader->header_end + reader->content_length;
  if (limit > reader->received) *room = (int32_t)(limit - reader->received);
  return reader->page + reader->received;
}

ReadProgress take_response_bytes(ResponseReader* reader, int32_t count) {
  if (reader->progress != ReadGoesOn || count <= 0) return reader->progress;
  int32_t from = reader->received;
  reader->received += count;
  if (reader->framing == FramingHeaderPending) read_header(reader, from);
  ReadProgress progress =
      reader->framing == FramingHeaderPending ? ReadGoesOn : read_body(reader);
  if (progress == ReadGoesOn && reader->received >= reader->capacity)
    progress = ReadFull;
  reader->progress = progress;
  // Readable as text at every stage.
  reader->page[reader->received] = '\0';
  return progress;
}

int32_t end_response_read(ResponseReader* reader) {
  reader->page[reader->decoded] = '\0';
  return reader->decoded;
}

void describe_response_read(const ResponseReader* reader, char* out, int size) {
  size_t room = size > 0 ? (size_t)size : 0;
  int32_t body = reader->decoded - reader->header_end;
  bool full = reader->progress == ReadFull;
  switch (reader->framing) {
    case FramingHeaderPending:
      snprintf(out, room, "Response: %s",
               full ? "no end of its header block within the page buffer"
                    : "ended before the end of its header block");
      return;
    case FramingNoBody:
      snprintf(out, room, "Response: no body (its status has none)");
      return;
    case FramingLength:
      if (reader->progress == ReadComplete)
        snprintf(out, room, "Response: Content-Length %lld, complete",
                 (long long)reader->content_length);
      else
        snprintf(out, room,
                 "Response: Content-Length %lld, %s after %d body "
                 "bytes",
                 (long long)reader->content_length,
                 full ? "cut at the page buffer's bound" : "ended", (int)body);
      return;
    case FramingChunked:
      snprintf(out, room, "Response: chunked, %s, %d body bytes decoded",
               reader->progress == ReadComplete ? "complete"
               : reader->progress == ReadMalformed
                   ? "malformed chunk size or chunk end"
               : full ? "cut at the page buffer's bound"
                      : "ended before its last chunk",
               (int)body);
      return;
    case FramingClose:
      snprintf(out, room, "Response: no length, %s after %d body bytes",
               full ? "cut at the page buffer's bound" : "read until the close",
               (int)body);
      return;
  }
}
