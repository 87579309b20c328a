// The host build's transcript: one line for each thing a user or a test
// would see (dialogs, message boxes, traces, the exit), kept in memory and,
// once a path is open, written and flushed to the file as it happens. Any
// thread may add a line; lines keep the order they were added in. Traces
// (OutputDebugStringA) come in as `trace "<text>"`, escaped like a C string.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "app/platform/host/host_control.h"
#include "app/platform/host/process_internal.h"
#include "app/platform/platform.h"

namespace {

std::mutex transcript_lock;
std::string transcript;
FILE* transcript_file = nullptr;

// Called with transcript_lock held.
void write_to_file(const char* text, size_t length) {
  if (!transcript_file) return;
  fwrite(text, 1, length, transcript_file);
  fflush(transcript_file);
}

void append_line(const char* text, size_t length) {
  std::lock_guard<std::mutex> hold(transcript_lock);
  size_t begin = transcript.size();
  transcript.append(text, length);
  if (length == 0 || text[length - 1] != '\n') transcript.push_back('\n');
  write_to_file(transcript.data() + begin, transcript.size() - begin);
}

// Appends text to out in C-string form: quote, backslash and the control
// characters escaped (octal where there is no short form), so a trace is
// one line whatever it holds.
void escape_text(const char* text, std::string* out) {
  for (const unsigned char* c = (const unsigned char*)text; *c; c++) {
    switch (*c) {
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '"':
        out->append("\\\"");
        break;
      default:
        if (*c < 0x20 || *c == 0x7f) {
          char octal[5];
          snprintf(octal, sizeof octal, "\\%03o", *c);
          out->append(octal);
        } else {
          out->push_back((char)*c);
        }
    }
  }
}

}  // namespace

void host_transcript_open(const char* path) {
  std::lock_guard<std::mutex> hold(transcript_lock);
  if (transcript_file) {
    fclose(transcript_file);
    transcript_file = nullptr;
  }
  if (!path) return;
  transcript_file = fopen(path, "w");
  if (!transcript_file) {
    fprintf(stderr, "orva host: cannot write the transcript to %s\n", path);
    return;
  }
  // The lines so far come first, so the file holds the whole run.
  write_to_file(transcript.data(), transcript.size());
}

void host_transcript_line(const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return;
  if ((size_t)length < sizeof small) {
    append_line(small, (size_t)length);
    return;
  }
  // Longer than the buffer: format again into one that fits, uncut.
  std::string large((size_t)length + 1, '\0');
  va_start(args, format);
  vsnprintf(&large[0], large.size(), format, args);
  va_end(args);
  append_line(large.data(), (size_t)length);
}

size_t host_transcript_copy(char* out, size_t size) {
  std::lock_guard<std::mutex> hold(transcript_lock);
  if (out && size > 0) {
    size_t count = transcript.size() < size - 1 ? transcript.size() : size - 1;
    memcpy(out, transcript.data(), count);
    out[count] = '\0';
  }
  return transcript.size();
}

std::string host_transcript_text(void) {
  std::lock_guard<std::mutex> hold(transcript_lock);
  return transcript;
}

void host_transcript_clear(void) {
  std::lock_guard<std::mutex> hold(transcript_lock);
  transcript.clear();
}

void OutputDebugStringA(LPCSTR text) {
  std::string line("trace \"");
  escape_text(text ? text : "", &line);
  line.push_back('"');
  append_line(line.data(), line.size());
}

void transcript_finish_for_exit(void) {
  std::lock_guard<std::mutex> hold(transcript_lock);
  if (transcript_file) {
    fflush(transcript_file);
    return;
  }
  // No file: the whole run goes to stderr, where a death test looks.
  fwrite(transcript.data(), 1, transcript.size(), stderr);
  fflush(stderr);
}
