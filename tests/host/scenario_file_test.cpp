// Tests of the scenario language's one reader (tests/player/scenario_file.cpp)
// as the runner sees it: the runner's own lines, the reading handed over as
// JSON, and the mistakes in runner lines reported with their line.
#include "tests/player/scenario_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For texts that must parse. The check is an EXPECT because an ASSERT cannot return from a
// function with a result, so after a failed parse the caller still gets whatever the file holds.
ScenarioFile read_text(const std::string& text) {
  ScenarioFile file;
  std::string error;
  EXPECT_TRUE(parse_scenario_text(text, &file, &error)) << error;
  return file;
}

TEST(ScenarioReader, RunnerLinesKeepTheirWordsWithTextsUnquoted) {
  // The C++ literal takes one level of backslashes away, so the reader sees \r\n and \" as
  // two-character escapes and has to turn them into CR LF and a quote itself. The comment after
  // the # must leave no word behind.
  ScenarioFile file = read_text(
      "device address=127.0.0.30 \"a b\" x\"y  # the device\n"
      "hold udp 127.0.0.10:69\n"
      "env NAME=1\n"
      "host only\n"
      "expect message \"Line\\r\\none\" \"Caption \\\"q\\\"\"\n");
  // Fatal, since the loop below indexes five entries.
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
  // Runner lines are kept apart from the dialog steps, so a text of runner lines alone gives none.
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
      "\"cards\": [], \"clock\": {\"start\": 4294960000, \"speed\": 250}, "
      "\"image\": \"tests/fixtures/short_100.bin\", \"timeout\": 30, "
      "\"runner\": [{\"line\": 7, \"keyword\": \"expect\", "
      "\"words\": [\"exit\", \"0\"]}]}",
      describe_scenario(file));
}

TEST(ScenarioReader, DescriptionOfAnEmptyFileAndEscapedTexts) {
  // Without a pc line the description says null; the bare pc line in the next text gives an empty
  // list instead. The timeout is 20 when no line sets it.
  EXPECT_EQ(
      "{\"steps\": [], \"pc\": null, \"cards\": [], \"clock\": null, "
      "\"image\": null, "
      "\"timeout\": 20, \"runner\": []}",
      describe_scenario(read_text("# nothing but a comment\n")));
  ScenarioFile file = read_text("pc\nexpect trace \"back\\\\slash \\\"q\\\" \\r\"\n");
  EXPECT_EQ(
      "{\"steps\": [], \"pc\": [], \"cards\": [], \"clock\": null, "
      "\"image\": null, "
      "\"timeout\": 20, \"runner\": [{\"line\": 2, \"keyword\": \"expect\", "
      "\"words\": [\"trace\", \"back\\\\slash \\\"q\\\" \\u000d\"]}]}",
      describe_scenario(file));
}

TEST(ScenarioReader, PcAddressesWithAMaskStandOnCardsOfTheirOwn) {
  ScenarioFile file = read_text("pc 127.0.0.10 192.168.7.5/24 10.1.0.5/16 10.8.0.6/32\n");
  EXPECT_EQ((std::vector<uint32_t>{0x7F00000A, 0xC0A80705, 0x0A010005, 0x0A080006}),
            file.pc_addresses);
  // Runs parallel to pc_addresses. 0 marks an address given without a mask, which gets no entry in
  // cards.
  EXPECT_EQ((std::vector<int>{0, 24, 16, 32}), file.pc_mask_bits);
  EXPECT_EQ(
      "{\"steps\": [], \"pc\": [\"127.0.0.10\", \"192.168.7.5\", "
      "\"10.1.0.5\", \"10.8.0.6\"], \"cards\": [{\"address\": \"192.168.7.5\", "
      "\"bits\": 24}, {\"address\": \"10.1.0.5\", \"bits\": 16}, "
      "{\"address\": \"10.8.0.6\", \"bits\": 32}], \"clock\": null, "
      "\"image\": null, \"timeout\": 20, \"runner\": []}",
      describe_scenario(file));
  // Mask lengths run from 1 to 32, and 0 could not be told from no mask. The sign in +8 is refused
  // although common number conversions accept it.
  for (const char* bad : {"pc 10.1.0.5/0\n", "pc 10.1.0.5/33\n", "pc 10.1.0.5/\n",
                          "pc 10.1.0.5/x\n", "pc 10.1.0.5/+8\n", "pc /24\n",
                          "pc 10.1.0/24\n"}) {
    SCOPED_TRACE(bad);
    ScenarioFile refused;
    std::string error;
    EXPECT_FALSE(parse_scenario_text(bad, &refused, &error));
    // rfind from position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(0u, error.rfind("line 1: pc: not an IPv4 address", 0)) << error;
  }
}

TEST(ScenarioReader, AMessageStepMayNameTheButtonPressed) {
  const struct {
    const char* text;
    // The Windows id of the button, or 0 when the step names none.
    int button;
  } cases[] = {
      {"message \"q\" \"c\"\n", 0},
      {"message \"q\" \"c\" IDOK\n", 1},
      {"message \"q\" \"c\" IDCANCEL\n", 2},
      {"message \"q\" \"c\" IDYES\n", 6},
      {"message \"q\" \"c\" IDNO\n", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScenarioFile file = read_text(c.text);
    ASSERT_EQ(1u, file.steps.size());
    EXPECT_EQ(Message, file.steps[0].verb);
    EXPECT_EQ(c.button, file.steps[0].control);
  }
  // The button must be a bare name: a number, a further word or a quoted name is refused.
  for (const char* bad : {"message \"q\" \"c\" 6\n", "message \"q\" \"c\" IDNO x\n",
                          "message \"q\" \"c\" \"IDNO\"\n"}) {
    SCOPED_TRACE(bad);
    ScenarioFile file;
    std::string error;
    EXPECT_FALSE(parse_scenario_text(bad, &file, &error));
    EXPECT_EQ(0u, error.rfind("line 1: message", 0)) << error;
  }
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
