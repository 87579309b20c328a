// Tests of the scenario language's one reader (tests/player/scenario_file.cpp)
// as the runner sees it: the runner's own lines, the reading handed over as
// JSON, and the mistakes in runner lines reported with their line.
#include "tests/player/scenario_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds scenario text held in memory to the parser and checks the runner lines, the JSON
// description and the error text that come back. Tests of valid text go through read_text, which
// records a failure with the parser's message but still returns the file, so the caller's checks
// run on whatever was filled in. The test of mistakes calls the parser directly, because there a
// false return is the expected result.
ScenarioFile read_text(const std::string& text) {
  ScenarioFile file;
  std::string error;
  EXPECT_TRUE(parse_scenario_text(text, &file, &error)) << error;
  return file;
}

TEST(ScenarioReader, RunnerLinesKeepTheirWordsWithTextsUnquoted) {
  ScenarioFile file = read_text(
      "device address=127.0.0.30 \"a b\" x\"y  # the device\n"
      "hold udp 127.0.0.10:69\n"
      "env NAME=1\n"
      "host only\n"
      "expect message \"Line\\r\\none\" \"Caption \\\"q\\\"\"\n");
  // Must stop the test on a wrong count: the loop below indexes runner_lines from 0 to 4.
  ASSERT_EQ(5u, file.runner_lines.size());
  const struct {
    int line;
    const char* keyword;
    std::vector<std::string> words;
  } expected[] = {
      // A quote opens a text only where a word would begin.
      {1, "device", {"address=127.0.0.30", "a b", "x\"y"}},
      {2, "hold", {"udp", "127.0.0.10:69"}},
      {3, "env", {"NAME=1"}},
      {4, "host", {"only"}},
      {5, "expect", {"message", "Line\r\none", "Caption \"q\""}},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(expected[i].keyword);
    EXPECT_EQ(expected[i].line, file.runner_lines[i].line);
    EXPECT_EQ(expected[i].keyword, file.runner_lines[i].keyword);
    EXPECT_EQ(expected[i].words, file.runner_lines[i].words);
  }
  // Runner lines must not be counted as steps as well.
  EXPECT_TRUE(file.steps.empty());
}

TEST(ScenarioReader, DescriptionHoldsStepsSetUpAndRunnerLines) {
  ScenarioFile file = read_text(
      "pc 127.0.0.10 10.1.2.3\n"
      "clock start=4294960000 speed=250\n"
      "image tests/fixtures/short_100.bin\n"
      "timeout 30\n"
      "141: click 1028\n"
      "message \"a\\tb\" \"c\"\n"
      "expect exit 0\n");
  EXPECT_EQ(
      "{\"steps\": [5, 6], \"pc\": [\"127.0.0.10\", \"10.1.2.3\"], "
      "\"clock\": {\"start\": 4294960000, \"speed\": 250}, "
      "\"image\": \"tests/fixtures/short_100.bin\", \"timeout\": 30, "
      "\"runner\": [{\"line\": 7, \"keyword\": \"expect\", "
      "\"words\": [\"exit\", \"0\"]}]}",
      describe_scenario(file));
}

TEST(ScenarioReader, DescriptionOfAnEmptyFileAndEscapedTexts) {
  EXPECT_EQ(
      "{\"steps\": [], \"pc\": null, \"clock\": null, \"image\": null, "
      "\"timeout\": 20, \"runner\": []}",
      describe_scenario(read_text("# nothing but a comment\n")));
  ScenarioFile file = read_text("pc\nexpect trace \"back\\\\slash \\\"q\\\" \\r\"\n");
  EXPECT_EQ(
      "{\"steps\": [], \"pc\": [], \"clock\": null, \"image\": null, "
      "\"timeout\": 20, \"runner\": [{\"line\": 2, \"keyword\": \"expect\", "
      "\"words\": [\"trace\", \"back\\\\slash \\\"q\\\" \\u000d\"]}]}",
      describe_scenario(file));
}

TEST(ScenarioReader, MistakesInRunnerLinesAreReportedWithTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"expect\n", "line 1: expect WHAT"},
      {"\nhost\n", "line 2: host only"},
      {"host both\n", "line 1: host only"},
      {"env NAME\n", "line 1: env NAME=VALUE"},
      {"hold tcp 127.0.0.1:80\n", "line 1: hold udp ADDRESS:PORT"},
      {"hold udp 127.0.0.1\n", "line 1: hold udp ADDRESS:PORT"},
      {"title \"no such keyword\"\n", "line 1: unknown line 'title'"},
      {"wine only\n", "line 1: unknown line 'wine'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScenarioFile file;
    std::string error;
    EXPECT_FALSE(parse_scenario_text(c.text, &file, &error));
    EXPECT_EQ(0u, error.rfind(c.error, 0)) << error;
  }
}

}  // namespace
