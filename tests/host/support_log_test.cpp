// The support log: its file names, its lines, the pruning to the newest ten
// of its own files, a folder that refuses it, and the masking of the
// Digest response in everything traced.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/support_log.h"
#include "base/trace.h"
#include "tests/host/support/test_support.h"

namespace {

SYSTEMTIME local_time(int year, int month, int day, int hour, int minute,
                      int second) {
  SYSTEMTIME t = {};
  t.wYear = (WORD)year;
  t.wMonth = (WORD)month;
  t.wDay = (WORD)day;
  t.wHour = (WORD)hour;
  t.wMinute = (WORD)minute;
  t.wSecond = (WORD)second;
  return t;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const char* text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* directory = opendir(folder.c_str());
  if (!directory) return names;
  while (struct dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary folder of the test's own, named by TMP for GetTempPathA, and
// removed with everything in it afterwards: parallel tests never see each
// other's logs and nothing is left behind.
class SupportLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") +
                          "/orva-log-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    folder_ = std::string(buffer.data()) + "/";
    const char* old = getenv("TMP");
    had_tmp_ = old != nullptr;
    if (old) old_tmp_ = old;
    setenv("TMP", folder_.c_str(), 1);
    host_transcript_clear();
  }
  void TearDown() override {
    close_support_log();
    if (had_tmp_) setenv("TMP", old_tmp_.c_str(), 1);
    else unsetenv("TMP");
    remove_tree(folder_);
  }
  static void remove_tree(const std::string& folder) {
    for (const std::string& name : names_in(folder)) {
      std::string path = folder + name;
      struct stat facts;
      if (lstat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) {
        remove_tree(path + "/");
      } else {
        unlink(path.c_str());
      }
    }
    rmdir(folder.c_str());
  }
  std::vector<std::string> own_logs() const {
    std::vector<std::string> logs;
    for (const std::string& name : names_in(folder_)) {
      uint64_t order;
      if (read_support_log_name(name.c_str(), &order)) logs.push_back(name);
    }
    return logs;
  }
  std::string folder_;
  std::string old_tmp_;
  bool had_tmp_ = false;
};

TEST(SupportLogName, FromTheLocalTimeWithASuffixWhenTaken) {
  struct Case {
    SYSTEMTIME time;
    int suffix;
    const char* name;
  } cases[] = {
      {local_time(2025, 3, 7, 9, 5, 2), 0, "orva_upgrade-20250307-090502.log"},
      {local_time(2025, 12, 31, 23, 59, 59), 0, "orva_upgrade-20251231-235959.log"},
      {local_time(2025, 3, 7, 9, 5, 2), 1, "orva_upgrade-20250307-090502.log"},
      {local_time(2025, 3, 7, 9, 5, 2), 2, "orva_upgrade-20250307-090502-2.log"},
      {local_time(2025, 3, 7, 9, 5, 2), 99, "orva_upgrade-20250307-090502-99.log"},
  };
  for (const Case& c : cases) {
    char name[64];
    size_t length = format_support_log_name(name, sizeof name, &c.time, c.suffix);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(length, strlen(c.name));
    uint64_t order;
    EXPECT_TRUE(read_support_log_name(name, &order)) << name;
  }
}

TEST(SupportLogName, OnlyTheProgramsOwnNamesAreRead) {
  struct Case {
    const char* name;
    bool own;
  } cases[] = {
      {"orva_upgrade-20250307-090502.log", true},
      {"orva_upgrade-20250307-090502-2.log", true},
      {"orva_upgrade-20250307-090502-999.log", true},
      {"orva_upgrade-20250307-090502-1.log", false},     // never made
      {"orva_upgrade-20250307-090502-02.log", false},    // leading zero
      {"orva_upgrade-20250307-090502-1000.log", false},  // too many digits
      {"orva_upgrade-20250307-090502-.log", false},
      {"ORVA_UPGRADE-20250307-090502.log", false},
      {"orva_upgrade-20250307-090502.LOG", false},
      {"orva_upgrade-20250307-090502.log.bak", false},
      {"orva_upgrade-20250307-09050.log", false},
      {"orva_upgrade-2025030-090502.log", false},
      {"orva_upgrade-2025030a-090502.log", false},
      {"orva_upgrade-20250307_090502.log", false},
      {"orva_upgrade-notes.log", false},
      {"xorva_upgrade-20250307-090502.log", false},
      {"orva_upgrade-20250307-090502", false},
      {"", false},
  };
  for (const Case& c : cases) {
    uint64_t order;
    EXPECT_EQ(read_support_log_name(c.name, &order), c.own) << c.name;
  }
}

TEST(SupportLogName, OrderIsTimeThenSuffix) {
  const char* oldest_first[] = {
      "orva_upgrade-20241231-235959.log", "orva_upgrade-20250101-000000.log",
      "orva_upgrade-20250101-000000-2.log", "orva_upgrade-20250101-000000-10.log",
      "orva_upgrade-20250101-000001.log"};
  uint64_t previous = 0;
  for (const char* name : oldest_first) {
    uint64_t order;
    ASSERT_TRUE(read_support_log_name(name, &order)) << name;
    EXPECT_GT(order, previous) << name;
    previous = order;
  }
}

TEST(SupportLogLine, MillisecondsThenTheTextOnOneLine) {
  struct Case {
    DWORD ms;
    const char* text;
    const char* line;
  } cases[] = {
      {0, "recv done\n", "      0 recv done\r\n"},
      {1234567, "Send block 1 (512)\n", "1234567 Send block 1 (512)\r\n"},
      {4294967295u, "x", "4294967295 x\r\n"},
      {5, "no line end", "      5 no line end\r\n"},
      {5, "two\n\n", "      5 two\\n\r\n"},
      {5, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "      5 GET / HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n\r\n"},
      {5, "tab\there\x01\x7f", "      5 tab\\there\\001\\177\r\n"},
      {5, "a \"quoted\" C:\\path", "      5 a \"quoted\" C:\\\\path\r\n"},
      // A backslash and an r from a device are not a carriage return.
      {5, "x\\r\r", "      5 x\\\\r\\r\r\n"},
      {5, "\n", "      5 \r\n"},
  };
  for (const Case& c : cases) {
    char line[kSupportLogLineSize];
    size_t length = format_support_log_line(line, sizeof line, c.ms, c.text);
    EXPECT_STREQ(line, c.line);
    EXPECT_EQ(length, strlen(c.line));
  }
}

TEST(SupportLogLine, TheLongestTraceOfControlCharactersFitsWhole) {
  std::string text(1023, '\x02');
  char line[kSupportLogLineSize];
  size_t length = format_support_log_line(line, sizeof line, 42, text.c_str());
  EXPECT_EQ(length, 8 + 1023 * 4 + 2u);
  EXPECT_EQ(std::string(line + length - 6), "\\002\r\n");
  // A buffer too small is cut, still NUL-terminated and within it.
  char small[16];
  length = format_support_log_line(small, sizeof small, 42, text.c_str());
  EXPECT_LT(length, sizeof small);
  EXPECT_EQ(strlen(small), length);
}

TEST_F(SupportLog, PruningKeepsTheNewestTenOfItsOwnAndNothingElse) {
  std::vector<std::string> own = {
      "orva_upgrade-20240101-000000.log",   "orva_upgrade-20240101-000000-2.log",
      "orva_upgrade-20240101-000000-10.log", "orva_upgrade-20240102-120000.log",
      "orva_upgrade-20240301-080000.log",   "orva_upgrade-20241231-235959.log",
      "orva_upgrade-20250101-000000.log",   "orva_upgrade-20250101-000001.log",
      "orva_upgrade-20250201-101010.log",   "orva_upgrade-20250202-101010.log",
      "orva_upgrade-20250303-101010.log",   "orva_upgrade-20250303-101010-2.log",
      "orva_upgrade-20250404-101010.log"};  // 13: the first 3 go
  std::vector<std::string> foreign = {
      "ORVA_UPGRADE-20000101-000000.log", "orva_upgrade-notes.log",
      "orva_upgrade-20000101-000000.log.bak", "orva_upgrade-20000101-000000-1.log",
      "other.log", "orva_upgrade.exe"};
  for (const std::string& name : own) write_file(folder_ + name, "old\r\n");
  for (const std::string& name : foreign) write_file(folder_ + name, "keep\r\n");
  // A folder with one of the program's names is no log of it.
  ASSERT_EQ(0, mkdir((folder_ + "orva_upgrade-19990101-000000.log").c_str(), 0700));

  EXPECT_EQ(3, prune_support_logs(folder_.c_str(), kKeptSupportLogs, nullptr));

  std::vector<std::string> expected(own.begin() + 3, own.end());
  expected.insert(expected.end(), foreign.begin(), foreign.end());
  expected.push_back("orva_upgrade-19990101-000000.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder_), expected);
  // Nothing more to do the second time.
  EXPECT_EQ(0, prune_support_logs(folder_.c_str(), kKeptSupportLogs, nullptr));
}

TEST_F(SupportLog, PruningSparesTheRunsOwnLogWhateverItsName) {
  // A clock set back gives the new log an older name than the others.
  for (int day = 10; day < 21; ++day)
    write_file(folder_ + "orva_upgrade-202501" + std::to_string(day) + "-000000.log", "");
  write_file(folder_ + "orva_upgrade-20200101-000000.log", "");
  EXPECT_EQ(1, prune_support_logs(folder_.c_str(), kKeptSupportLogs,
                                  "orva_upgrade-20200101-000000.log"));
  std::vector<std::string> logs = own_logs();
  EXPECT_EQ(11u, logs.size());
  EXPECT_EQ(logs.front(), "orva_upgrade-20200101-000000.log");
  EXPECT_EQ(logs[1], "orva_upgrade-20250111-000000.log");  // the 10th went
}

TEST_F(SupportLog, ARunWritesEachTraceAsItGoesAndPrunesToTen) {
  for (int day = 10; day < 22; ++day)
    write_file(folder_ + "orva_upgrade-200001" + std::to_string(day) + "-000000.log", "");
  write_file(folder_ + "notes.txt", "mine");

  ASSERT_TRUE(open_support_log());
  std::string path = support_log_path();
  ASSERT_EQ(path.rfind(folder_, 0), 0u) << path;
  std::string name = path.substr(folder_.size());
  uint64_t order;
  EXPECT_TRUE(read_support_log_name(name.c_str(), &order)) << name;
  EXPECT_EQ(10u, own_logs().size());
  EXPECT_NE(std::find(own_logs().begin(), own_logs().end(), name), own_logs().end());
  EXPECT_EQ(read_whole(folder_ + "notes.txt"), "mine");

  trace("Send block %d (%d)\n", 1, 512);
  trace("Message box \"Error\": %s\n", "Invalid IP Address");
  // In the file already, the log still open: a killed run leaves it.
  std::string text = read_whole(path);
  EXPECT_NE(text.find(" Send block 1 (512)\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Message box \"Error\": Invalid IP Address\r\n"),
            std::string::npos) << text;
  // Every line begins with its milliseconds.
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(line.size() > 8 && line[7] == ' ' && line.back() == '\r') << line;
    size_t first_digit = line.find_first_not_of(' ');
    EXPECT_LT(first_digit, 7u) << line;
    for (size_t i = first_digit; i < 7; ++i) EXPECT_TRUE(isdigit(line[i])) << line;
  }
  EXPECT_EQ(count, 2);
  // And the debugger output has them as before.
  EXPECT_NE(transcript_text().find("trace \"Send block 1 (512)\\n\""), std::string::npos);
}

TEST_F(SupportLog, RunsInTheSameSecondNeverShareOrClobberAFile) {
  SYSTEMTIME now = local_time(2025, 6, 1, 12, 0, 0);
  // Two runs a moment earlier, in the same second.
  write_file(folder_ + "orva_upgrade-20250601-120000.log", "first run\r\n");
  write_file(folder_ + "orva_upgrade-20250601-120000-2.log", "second run\r\n");
  ASSERT_TRUE(open_support_log_at(&now));
  EXPECT_EQ(std::string(support_log_path()),
            folder_ + "orva_upgrade-20250601-120000-3.log");
  trace("third run\n");
  EXPECT_EQ(read_whole(folder_ + "orva_upgrade-20250601-120000.log"), "first run\r\n");
  EXPECT_EQ(read_whole(folder_ + "orva_upgrade-20250601-120000-2.log"),
            "second run\r\n");
  EXPECT_NE(read_whole(support_log_path()).find(" third run\r\n"), std::string::npos);
}

TEST_F(SupportLog, AFolderThatRefusesTheFileCostsOnlyTheLog) {
  struct Case {
    const char* why;
    std::string folder;
  } cases[] = {
      {"missing", folder_ + "no-such-folder/"},
      {"a file, not a folder", folder_ + "plain-file/"},
  };
  write_file(folder_ + "plain-file", "");
  for (const Case& c : cases) {
    setenv("TMP", c.folder.c_str(), 1);
    EXPECT_FALSE(open_support_log()) << c.why;
    EXPECT_STREQ(support_log_path(), "") << c.why;
    trace("still traced (%s)\n", c.why);  // no log, no fault
    EXPECT_NE(transcript_text().find(c.why), std::string::npos);
  }
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"plain-file"});
}

TEST(TempPath, FollowsTmpThenTempThenTmpdirAndEndsInTheSeparator) {
  struct Case {
    const char* tmp;
    const char* temp;
    const char* tmpdir;
    const char* path;
  } cases[] = {
      {"/a", "/b", "/c", "/a/"},       {nullptr, "/b/", "/c", "/b/"},
      {nullptr, nullptr, "/c", "/c/"}, {"", "", "", "/tmp/"},
      {nullptr, nullptr, nullptr, "/tmp/"},
  };
  const char* names[] = {"TMP", "TEMP", "TMPDIR"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* value = getenv(names[i]);
    had[i] = value != nullptr;
    if (value) saved[i] = value;
  }
  for (const Case& c : cases) {
    const char* values[] = {c.tmp, c.temp, c.tmpdir};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) setenv(names[i], values[i], 1);
      else unsetenv(names[i]);
    }
    char path[MAX_PATH];
    EXPECT_EQ(GetTempPathA(sizeof path, path), strlen(c.path));
    EXPECT_STREQ(path, c.path);
    // Too small: the size it needs, NUL included, as Windows says.
    char small[2];
    EXPECT_EQ(GetTempPathA(sizeof small, small), strlen(c.path) + 1);
  }
  for (int i = 0; i < 3; ++i) {
    if (had[i]) setenv(names[i], saved[i].c_str(), 1);
    else unsetenv(names[i]);
  }
}

TEST(DigestMask, TheResponseValueNeverLeavesTheSink) {
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"nonce=\"abc\",response=\"e91b4f54ba2f6dbff501ca691ed6bd34\",qop=auth",
       "nonce=\"abc\",response=\"...\",qop=auth"},
      {"a response=\"0123456789abcdef0123456789abcdef\" b RESPONSE=\"ffffffffff\"",
       "a response=\"...\" b RESPONSE=\"...\""},
      {"cut here: Response=\"0123456789ab", "cut here: Response=\"..."},
      {"response=\"...\"", "response=\"...\""},
      {"response=\"ab\"", "response=\"ab\""},  // shorter than the mask
      {"response=\"\"", "response=\"\""},
      {"response=", "response="},
      {"no digest here", "no digest here"},
      // Blanks around "=", no quote, a quote of the other kind.
      {"response = \"0123456789abcdef\", qop", "response = \"...\", qop"},
      {"response\t=\t0123456789abcdef,qop=auth", "response\t=\t...,qop=auth"},
      {"Response=0123456789abcdef\r\n", "Response=...\r\n"},
      {"response='0123456789abcdef'", "response='...'"},
      // HTML-escaped quotes, as a page that echoes the request may show.
      {"response=&quot;0123456789abcdef&quot;, nc", "response=..., nc"},
      // A name inside another's value: neither value is left.
      {"response=\"response=\"0123456789abcdef\"", "response=\"...\"...\""},
      {"response=\"response=0123456789abcdef\"", "response=\"...\""},
      // Two in a row; the scan goes on after each.
      {"response=\"0123456789\",response=\"abcdefabcdef\"",
       "response=\"...\",response=\"...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char masked[256];
    size_t length =
        mask_digest_responses(c.text, strlen(c.text), masked, sizeof masked);
    EXPECT_STREQ(masked, c.masked);
    EXPECT_EQ(length, strlen(c.masked));
  }
}

// A page that echoes the request (debug and error pages of some servers
// do), at every offset across the cut between two trace pieces: no run of
// the digest's digits reaches the log or the debug output.
TEST_F(SupportLog, AnEchoedDigestIsMaskedWhereverTheTracePiecesAreCut) {
  ASSERT_TRUE(open_support_log());
  const std::string digest = "e91b4f54ba2f6dbff501ca691ed6bd34";
  const char* const forms[] = {"response=\"", "Response = \"", "RESPONSE=",
                               "response=\"response=\""};
  for (const char* form : forms) {
    for (size_t offset = 960; offset <= 1010; ++offset) {
      std::string page(offset, 'x');
      page += std::string("Authorization: Digest username=\"admin\",") + form +
              digest + "\",qop=auth\r\n";
      page += std::string(1500, 'y');
      trace_text(page.data(), page.size());
    }
  }
  std::string log = read_whole(support_log_path());
  std::string debug = transcript_text();
  for (size_t at = 0; at + 6 <= digest.size(); ++at) {
    std::string run = digest.substr(at, 6);
    ASSERT_EQ(log.find(run), std::string::npos) << run;
    ASSERT_EQ(debug.find(run), std::string::npos) << run;
  }
  EXPECT_NE(log.find("Response = \"...\",qop=auth"), std::string::npos);
}

TEST_F(SupportLog, TracedDigestIsMaskedInTheDebugOutputAndTheLog) {
  ASSERT_TRUE(open_support_log());
  trace("Authorization: Digest username=\"admin\",response=\"%s\",qop=auth\r\n",
        "e91b4f54ba2f6dbff501ca691ed6bd34");
  std::string log = read_whole(support_log_path());
  std::string debug = transcript_text();  // quotes escaped there
  EXPECT_EQ(log.find("e91b4f54"), std::string::npos) << log;
  EXPECT_EQ(debug.find("e91b4f54"), std::string::npos) << debug;
  EXPECT_NE(log.find("response=\"...\",qop=auth\\r\\n\r\n"), std::string::npos) << log;
  EXPECT_NE(debug.find("response=\\\"...\\\",qop=auth"), std::string::npos) << debug;
}

}  // namespace
