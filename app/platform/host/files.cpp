// The file calls of the host build, as much as the support log needs: the
// temporary folder, the local time, a file made exclusively and written
// straight through, the search of a folder by a wildcard name, and the
// deletion of a file. Errors come back through GetLastError with the
// Windows codes the log's caller looks at.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/platform/host/process_internal.h"
#include "app/platform/platform.h"

namespace {

// Each thread has its own value, so a failure in one thread never replaces the code another is
// about to read. Most successful calls here leave the old value alone, so it means something only
// straight after a failure.
thread_local DWORD last_error = 0;

struct FileRecord {
  int descriptor;
};

// A snapshot of the matches, filled completely by FindFirstFileA; `next` is the index of the entry
// FindNextFileA hands out next.
struct SearchRecord {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next;
};

// Handles given out and not yet closed: CloseHandle and FindClose accept
// only these, as Windows refuses a handle it never made.
std::mutex handles_lock;
// Handles are the addresses of these records. Looking the address up here before following it
// means a foreign or already closed handle is refused without being dereferenced.
std::set<FileRecord*> open_files;
std::set<SearchRecord*> open_searches;

// Any errno not listed becomes ERROR_ACCESS_DENIED. ENOENT counts as a missing path here, so
// DeleteFileA picks out a missing file before calling this.
DWORD error_of(int unix_error) {
  switch (unix_error) {
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOENT:
      return ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

char lower_byte(char c) {
  return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// '*' matches any run of characters, '?' any one; letters without regard
// to case. Nothing else is special (a '[' is a '[').
bool wildcard_matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') {
    // Tries the rest of the pattern at every position, starting with an empty run and ending at
    // the terminating NUL, so a final '*' matches even an empty remainder. For "a*.LOG" and
    // "ab.log", the rest ".LOG" fails at "b.log" and then matches at ".log".
    for (const char* rest = name;; ++rest) {
      if (wildcard_matches(pattern + 1, rest)) return true;
      if (*rest == '\0') return false;
    }
  }
  if (*name == '\0') return false;
  if (*pattern != '?' && lower_byte(*pattern) != lower_byte(*name))
    return false;
  return wildcard_matches(pattern + 1, name + 1);
}

// Seconds since 1970 as the 100-nanosecond ticks since 1601 of FILETIME.
FILETIME file_time_of(time_t seconds) {
  // 11644473600 is the number of seconds from 1601 to 1970. Time 0 therefore gives
  // 116444736000000000 ticks, split into high 0x019DB1DE and low 0xD53E8000.
  uint64_t ticks = ((uint64_t)seconds + 11644473600ull) * 10000000ull;
  FILETIME out;
  out.dwLowDateTime = (DWORD)(ticks & 0xffffffffu);
  out.dwHighDateTime = (DWORD)(ticks >> 32);
  return out;
}

// Returns false when the entry can't be examined or its name doesn't fit, and FindFirstFileA then
// leaves it out. Because stat follows symbolic links, a link is described by its target.
bool describe_entry(const std::string& folder, const char* name,
                    WIN32_FIND_DATAA* out) {
  struct stat facts;
  if (stat((folder + "/" + name).c_str(), &facts) != 0) return false;
  memset(out, 0, sizeof *out);
  out->dwFileAttributes =
      S_ISDIR(facts.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  out->ftLastWriteTime = file_time_of(facts.st_mtime);
  out->ftCreationTime = out->ftLastWriteTime;
  out->ftLastAccessTime = file_time_of(facts.st_atime);
  uint64_t size = (uint64_t)facts.st_size;
  out->nFileSizeHigh = (DWORD)(size >> 32);
  out->nFileSizeLow = (DWORD)(size & 0xffffffffu);
  size_t length = strlen(name);
  // The name and its NUL must fit in MAX_PATH bytes, so 259 characters is the longest accepted.
  if (length >= sizeof out->cFileName) return false;  // Windows has none such
  memcpy(out->cFileName, name, length + 1);
  return true;
}

}  // namespace

DWORD GetLastError(void) { return last_error; }

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  const char* folder = nullptr;
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    const char* value = getenv(name);
    // A variable that is set but empty counts as unset, which also keeps path.back() below from
    // seeing an empty string.
    if (value && value[0] != '\0') {
      folder = value;
      break;
    }
  }
  if (!folder) folder = "/tmp/";
  std::string path(folder);
  if (path.back() != '/') path.push_back('/');
  // With TMP=/var/x the path is "/var/x/": a buffer of 8 gets it and 7 is returned, while a buffer
  // of 7 stays untouched and 8 is returned. A result not below `size` thus means nothing was
  // copied.
  if (path.size() + 1 > size || !buffer) return (DWORD)(path.size() + 1);
  memcpy(buffer, path.c_str(), path.size() + 1);
  return (DWORD)path.size();
}

void GetLocalTime(SYSTEMTIME* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  out->wYear = (WORD)(local.tm_year + 1900);
  out->wMonth = (WORD)(local.tm_mon + 1);
  out->wDayOfWeek = (WORD)local.tm_wday;
  out->wDay = (WORD)local.tm_mday;
  out->wHour = (WORD)local.tm_hour;
  out->wMinute = (WORD)local.tm_min;
  out->wSecond = (WORD)local.tm_sec;
  out->wMilliseconds = (WORD)(now.tv_nsec / 1000000);
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD, LPVOID, DWORD disposition,
                   DWORD, HANDLE) {
  if (!path || access != GENERIC_WRITE || disposition != CREATE_NEW) {
    last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  // Readable by its owner only, as a file in a Windows user's own
  // temporary folder is.
  int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    last_error = error_of(errno);
    return INVALID_HANDLE_VALUE;
  }
  // The descriptor now belongs to the record, and host_close_file releases both.
  FileRecord* record = new FileRecord{descriptor};
  std::lock_guard<std::mutex> hold(handles_lock);
  open_files.insert(record);
  last_error = 0;
  return (HANDLE)record;
}

BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, LPDWORD written,
               LPVOID) {
  int descriptor;
  {
    std::lock_guard<std::mutex> hold(handles_lock);
    auto found = open_files.find((FileRecord*)file);
    if (found == open_files.end()) {
      last_error = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    // Copied out under the lock so that a slow write doesn't hold up other threads' handle calls.
    descriptor = (*found)->descriptor;
  }
  DWORD done = 0;
  // write may take fewer bytes than asked. If 60 of 100 are taken, the next round sends the other
  // 40 from offset 60; an interrupted call is simply repeated.
  while (done < count) {
    ssize_t n = write(descriptor, (const char*)bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Even on failure the caller learns how many bytes had already gone out.
      if (written) *written = done;
      last_error = error_of(errno);
      return FALSE;
    }
    done += (DWORD)n;
  }
  if (written) *written = done;
  return TRUE;
}

bool host_close_file(HANDLE file) {
  FileRecord* record = (FileRecord*)file;
  {
    std::lock_guard<std::mutex> hold(handles_lock);
    // Erasing first decides who closes: of two threads closing the same handle, just one gets past
    // this line. False means the handle isn't an open file of this table.
    if (open_files.erase(record) == 0) return false;
  }
  close(record->descriptor);
  delete record;
  return true;
}

BOOL DeleteFileA(LPCSTR path) {
  struct stat facts;
  // unlink's error for a folder differs between systems, so folders are refused beforehand with a
  // fixed code.
  if (path && stat(path, &facts) == 0 && S_ISDIR(facts.st_mode)) {
    last_error = ERROR_ACCESS_DENIED;  // DeleteFile refuses a folder
    return FALSE;
  }
  if (!path || unlink(path) != 0) {
    last_error = path && errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                         : error_of(path ? errno : EINVAL);
    return FALSE;
  }
  return TRUE;
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* found) {
  std::string whole(pattern ? pattern : "");
  size_t cut = whole.find_last_of('/');
  // "/tmp/a*.log" splits into "/tmp" and "a*.log"; "a*.log" alone searches the current folder;
  // "/a*" leaves an empty folder, which becomes "/" below.
  std::string folder = cut == std::string::npos ? "." : whole.substr(0, cut);
  if (folder.empty()) folder = "/";
  std::string last = cut == std::string::npos ? whole : whole.substr(cut + 1);
  DIR* directory = opendir(folder.c_str());
  if (!directory) {
    last_error = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  SearchRecord* search = new SearchRecord{{}, 0};
  // Entries keep the order readdir gives, which is not sorted, and "." and ".." are listed too
  // when the pattern matches them.
  while (struct dirent* entry = readdir(directory)) {
    WIN32_FIND_DATAA data;
    if (wildcard_matches(last.c_str(), entry->d_name) &&
        describe_entry(folder, entry->d_name, &data))
      search->entries.push_back(data);
  }
  closedir(directory);
  if (search->entries.empty()) {
    delete search;
    last_error = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  *found = search->entries[0];
  // Entry 0 has just been handed out, so FindNextFileA goes on from 1.
  search->next = 1;
  std::lock_guard<std::mutex> hold(handles_lock);
  open_searches.insert(search);
  return (HANDLE)search;
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* found) {
  // Held for the whole call, so FindClose can't delete the record while `next` is being advanced.
  std::lock_guard<std::mutex> hold(handles_lock);
  auto it = open_searches.find((SearchRecord*)handle);
  if (it == open_searches.end()) {
    last_error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  SearchRecord* search = *it;
  if (search->next >= search->entries.size()) {
    last_error = ERROR_NO_MORE_FILES;
    return FALSE;
  }
  *found = search->entries[search->next++];
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  SearchRecord* search = (SearchRecord*)handle;
  {
    std::lock_guard<std::mutex> hold(handles_lock);
    // Once the record is out of the set no other call can find it, so it can be deleted after the
    // lock is released.
    if (open_searches.erase(search) == 0) return FALSE;
  }
  delete search;
  return TRUE;
}
