// Console lines as a terminal shows them: colour bands, provider names, UTC.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

struct ConsoleLine {
  std::string colour;  // "" for a plain line
  int seconds;         // of the day
  std::string name;    // the 6-character name field
};

// The console line whose text is exactly `text`.
std::optional<ConsoleLine> FindLine(const std::string& console, const std::string& text) {
  // Group 1 is only the digit after the 3 of the colour code, so ESC[35m yields "5". It shifts the
  // later groups by one against the plain pattern: the text is group 6 here and group 5 there.
  static const std::regex coloured(
      "\x1b\\[3(\\d)m(\\d\\d):(\\d\\d):(\\d\\d)\x1b\\[36m (.{6})\x1b\\[0m (.*)");
  static const std::regex plain("(\\d\\d):(\\d\\d):(\\d\\d) (.{6}) (.*)");
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    // A terminal ends lines with "\r\n" and getline strips only the "\n"; a leftover "\r" would
    // keep the text from comparing equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, coloured) && m[6] == text) {
      // Seconds since midnight: 11:28:03 gives 39600 + 1680 + 3 = 41283.
      return ConsoleLine{m[1], std::stoi(m[2]) * 3600 + std::stoi(m[3]) * 60 + std::stoi(m[4]),
                         m[5]};
    }
    if (std::regex_match(line, m, plain) && m[5] == text) {
      return ConsoleLine{"", std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]), m[4]};
    }
  }
  return std::nullopt;
}

// Same unit as ConsoleLine::seconds, so the two compare directly. gmtime_r ignores TZ, so the
// fixture's zone does not shift it.
int UtcSecondsOfDay() {
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  return utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
}

class Console : public ::testing::Test {
 protected:
  // The core runs in a time zone five hours east of UTC; its lines must
  // still show UTC.
  void SetUp() override { setenv("TZ", "XYZ-5", 1); }
  void TearDown() override { unsetenv("TZ"); }
};

TEST_F(Console, LinesCarryTheLevelBandColourTheCutNameAndUtc) {
  CoreProcess core;
  // The levels sit on both sides of each band edge (24/25, 49/50, 74/75), and 101 and -1 lie just
  // outside the coloured range 0 to 100.
  core.AddPlugin("LongPluginName.so",
                 "id 0x10000\n"
                 "open log 0 band-0\nopen log 24 band-24\nopen log 25 band-25\n"
                 "open log 49 band-49\nopen log 50 band-50\nopen log 74 band-74\n"
                 "open log 75 band-75\nopen log 99 band-99\nopen log 100 band-100\n"
                 "open log 101 level-101\nopen log -1 level-minus-1\n"
                 "open logas 0x00990000 30 from-unknown\n");
  core.AddPlugin("ab.so", "id 0x20000\nopen log 30 from-ab\n");
  const int before = UtcSecondsOfDay();
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForConsole("successfully started core version"));
  const int after = UtcSecondsOfDay();
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  const std::string console = core.Console();

  const struct {
    const char* text;
    const char* colour;
  } bands[] = {{"band-0", "5"},   {"band-24", "5"},  {"band-25", "2"},     {"band-49", "2"},
               {"band-50", "3"},  {"band-74", "3"},  {"band-75", "1"},     {"band-99", "1"},
               {"band-100", "1"}, {"level-101", ""}, {"level-minus-1", ""}};
  for (const auto& band : bands) {
    const auto line = FindLine(console, band.text);
    ASSERT_TRUE(line) << band.text << " missing in:\n" << console;
    EXPECT_EQ(line->colour, band.colour) << band.text;
    EXPECT_EQ(line->name, "longpl") << band.text;
    // Across midnight `before` could be 86399 and `after` 0, a range no line could satisfy.
    if (before <= after) {  // not across midnight
      EXPECT_GE(line->seconds, before - 1) << band.text;
      EXPECT_LE(line->seconds, after + 1) << band.text;
    }
  }
  EXPECT_EQ(FindLine(console, "from-ab")->name, "ab    ");
  // No plugin here has the id 0x00990000, so the name field shows a padded "?".
  EXPECT_EQ(FindLine(console, "from-unknown")->name, "?     ");
  EXPECT_EQ(FindLine(console, StartedLine())->name, "core  ");
}

TEST_F(Console, NothingIsPrintedWithoutATerminal) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\nopen log 50 not-on-a-terminal\n");
  core.Start();
  // The journal shows that the line was sent, so an empty console means it was not printed, rather
  // than not logged yet.
  ASSERT_TRUE(core.WaitForJournal("a.so sent what=log"));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_EQ(core.Stderr(), "");
  EXPECT_EQ(core.Console(), "");
}

}  // namespace
}  // namespace coretest
