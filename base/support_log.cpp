// The support log (see support_log.h). Each line goes to the file with
// one WriteFile, under a lock, so that lines of different threads never
// mix and a killed process leaves every line it wrote: nothing waits in a
// buffer of ours.
#include "base/support_log.h"

#include <stdio.h>
#include <string.h>

#include "base/text.h"

namespace {

const char kLogPrefix[] = "orva_upgrade-";
const char kLogExtension[] = ".log";
const char kLogPattern[] = "orva_upgrade-*.log";
enum { kNameAttempts = 100, kMaxSuffixDigits = 3 };

struct SupportLog {
  CRITICAL_SECTION lock;
  HANDLE file;  // null while there is no log
  DWORD opened_at;
  char path[MAX_PATH];
};

SupportLog support_log;

bool init_support_log(void) {
  InitializeCriticalSection(&support_log.lock);
  support_log.file = nullptr;
  support_log.path[0] = '\0';
  return true;
}

// Initialised once, even when two threads trace at the same moment.
SupportLog* the_log(void) {
  static bool ready = init_support_log();
  (void)ready;
  return &support_log;
}

// Reads exactly `count` decimal digits at *at into *value.
bool read_digits(const char** at, int count, uint64_t* value) {
  for (int i = 0; i < count; ++i) {
    char c = (*at)[i];
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + (uint64_t)(c - '0');
  }
  *at += count;
  return true;
}

// The suffix "-N" (N from 2, without leading zero) or nothing, then
// ".log" and the end of the name.
bool read_suffix(const char* at, uint64_t* suffix) {
  *suffix = 0;
  if (*at == '-') {
    ++at;
    if (*at < '1' || *at > '9') return false;
    int digits = 0;
    while (*at >= '0' && *at <= '9' && digits < kMaxSuffixDigits) {
      *suffix = *suffix * 10 + (uint64_t)(*at - '0');
      ++at;
      ++digits;
    }
    if (*suffix < 2) return false;
  }
  return strcmp(at, kLogExtension) == 0;
}

// Makes the file under the next free name; false when the folder refuses.
bool create_log_file(const char* folder, const SYSTEMTIME* now) {
  size_t folder_length = strlen(folder);
  for (int suffix = 0; suffix < kNameAttempts; ++suffix) {
    if (suffix == 1) continue;  // the first name has no suffix; then -2
    char name[64];
    format_support_log_name(name, sizeof name, now, suffix);
    if (folder_length + strlen(name) >= sizeof support_log.path) return false;
    copy_text(support_log.path, sizeof support_log.path, folder);
    copy_text(support_log.path + folder_length,
              sizeof support_log.path - folder_length, name);
    HANDLE file =
        CreateFileA(support_log.path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      support_log.file = file;
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  support_log.path[0] = '\0';
  return false;
}

// Keeps in newest[] (largest first, at most `keep`) the largest keys
// offered.
void note_order(uint64_t* newest, int keep, int* count, uint64_t order) {
  int at;
  if (*count < keep) {
    at = (*count)++;
  } else if (order > newest[keep - 1]) {
    at = keep - 1;
  } else {
    return;
  }
  while (at > 0 && newest[at - 1] < order) {
    newest[at] = newest[at - 1];
    --at;
  }
  newest[at] = order;
}

// True, with its order key, when a found entry is one of the program's
// own logs: a file (never a folder) with exactly such a name.
bool is_own_log(const WIN32_FIND_DATAA& found, uint64_t* order) {
  return !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         read_support_log_name(found.cFileName, order);
}

// Calls visit(name, order) for each of the program's own logs that
// `pattern` finds.
template <typename Visit>
void for_each_own_log(const char* pattern, Visit visit) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    uint64_t order;
    if (is_own_log(found, &order)) visit(found.cFileName, order);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

// Of the program's logs that `pattern` finds, the order key of the
// `keep`-th newest when there are more than `keep` (1 to 10), else 0.
uint64_t oldest_kept_order(const char* pattern, int keep) {
  uint64_t newest[kKeptSupportLogs];
  int count = 0;
  int seen = 0;
  for_each_own_log(pattern, [&](const char*, uint64_t order) {
    ++seen;
    note_order(newest, keep, &count, order);
  });
  return seen > keep ? newest[keep - 1] : 0;
}

}  // namespace

size_t format_support_log_name(char* out, size_t size, const SYSTEMTIME* time,
                               int suffix) {
  char suffix_text[16] = "";
  if (suffix >= 2) snprintf(suffix_text, sizeof suffix_text, "-%d", suffix);
  int n = snprintf(out, size, "%s%04u%02u%02u-%02u%02u%02u%s%s", kLogPrefix,
                   time->wYear, time->wMonth, time->wDay, time->wHour,
                   time->wMinute, time->wSecond, suffix_text, kLogExtension);
  if (n < 0) return 0;
  return (size_t)n < size ? (size_t)n : (size > 0 ? size - 1 : 0);
}

bool read_support_log_name(const char* name, uint64_t* order) {
  size_t prefix_length = sizeof kLogPrefix - 1;
  if (strncmp(name, kLogPrefix, prefix_length) != 0) return false;
  const char* at = name + prefix_length;
  uint64_t when = 0;
  if (!read_digits(&at, 8, &when) || *at++ != '-' ||
      !read_digits(&at, 6, &when))
    return false;
  uint64_t suffix;
  if (!read_suffix(at, &suffix)) return false;
  *order = when * 1000 + suffix;
  return true;
}

size_t format_support_log_line(char* out, size_t size, DWORD milliseconds,
                               const char* text) {
  if (size == 0) return 0;
  int n = snprintf(out, size, "%7lu ", (unsigned long)milliseconds);
  size_t length = n > 0 && (size_t)n < size ? (size_t)n : 0;
  size_t text_length = strlen(text);
  // A trace point's own line end; a text that ends "\r\n" (an HTTP
  // message) keeps it, escaped, as it is part of what was traced.
  if (text_length > 0 && text[text_length - 1] == '\n' &&
      (text_length == 1 || text[text_length - 2] != '\r'))
    --text_length;
  // Room is kept for the widest escape and the line end.
  for (size_t i = 0; i < text_length && length + 4 + 2 < size; ++i) {
    unsigned char c = (unsigned char)text[i];
    // A backslash is escaped too, so that "\\r" in a line always stands
    // for a carriage return and never for what a device wrote.
    const char* escape = c == '\r'   ? "\\r"
                         : c == '\n' ? "\\n"
                         : c == '\t' ? "\\t"
                         : c == '\\' ? "\\\\"
                                     : nullptr;
    if (escape) {
      memcpy(out + length, escape, 2);
      length += 2;
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(out + length, 5, "\\%03o", c);
      length += 4;
    } else {
      out[length++] = (char)c;
    }
  }
  if (length + 2 < size) {
    out[length++] = '\r';
    out[length++] = '\n';
  }
  out[length] = '\0';
  return length;
}

int prune_support_logs(const char* folder, int keep, const char* spared) {
  if (keep < 1) keep = 1;
  if (keep > kKeptSupportLogs) keep = kKeptSupportLogs;
  char pattern[MAX_PATH];
  size_t folder_length = strlen(folder);
  if (folder_length + sizeof kLogPattern > sizeof pattern) return 0;
  copy_text(pattern, sizeof pattern, folder);
  copy_text(pattern + folder_length, sizeof pattern - folder_length,
            kLogPattern);
  uint64_t oldest_kept = oldest_kept_order(pattern, keep);
  if (oldest_kept == 0) return 0;

  int deleted = 0;
  for_each_own_log(pattern, [&](const char* name, uint64_t order) {
    if (order >= oldest_kept || (spared && strcmp(name, spared) == 0)) return;
    char path[MAX_PATH];
    if (folder_length + strlen(name) >= sizeof path) return;
    copy_text(path, sizeof path, folder);
    copy_text(path + folder_length, sizeof path - folder_length, name);
    if (DeleteFileA(path)) ++deleted;
  });
  return deleted;
}

bool open_support_log_at(const SYSTEMTIME* now) {
  SupportLog* log = the_log();
  char folder[MAX_PATH];
  DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length >= sizeof folder) return false;
  EnterCriticalSection(&log->lock);
  bool opened = log->file == nullptr && create_log_file(folder, now);
  if (opened) log->opened_at = timeGetTime();
  LeaveCriticalSection(&log->lock);
  if (opened) prune_support_logs(folder, kKeptSupportLogs, log->path + length);
  return opened;
}

bool open_support_log(void) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return open_support_log_at(&now);
}

void write_support_log(const char* text) {
  SupportLog* log = the_log();
  EnterCriticalSection(&log->lock);
  if (log->file) {
    char line[kSupportLogLineSize];
    // Unsigned difference: right across the clock's wrap at 2^32.
    size_t length = format_support_log_line(
        line, sizeof line, timeGetTime() - log->opened_at, text);
    DWORD written;
    WriteFile(log->file, line, (DWORD)length, &written, nullptr);
  }
  LeaveCriticalSection(&log->lock);
}

const char* support_log_path(void) { return the_log()->path; }

void close_support_log(void) {
  SupportLog* log = the_log();
  EnterCriticalSection(&log->lock);
  if (log->file) CloseHandle(log->file);
  log->file = nullptr;
  log->path[0] = '\0';
  LeaveCriticalSection(&log->lock);
}
