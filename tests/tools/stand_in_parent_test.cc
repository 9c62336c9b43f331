// The stand-in parent as a person sees it: what it prints of the packets the
// core hands it (a header decoded, the whole text, --hex, a packet that came
// in several records) and the round trip with the sample camera through
// --packet.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

// The lines the stand-in parent printed for the core's packets, in order
// (the core, identified as in the background, prints nothing itself).
std::vector<std::string> PacketLines(const std::string& console) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : console) {
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("parent: ", 0) == 0 || line.rfind("  0000", 0) == 0) lines.push_back(line);
    line.clear();
  }
  return lines;
}

// Runs the core under the stand-in parent with these options until a line
// it printed starts with `awaited`, then stops it with Ctrl-C's signal;
// returns its lines.
std::vector<std::string> RunUntil(CoreProcess& core, std::vector<std::string> options,
                                  const std::string& awaited) {
  options.insert(options.begin(), "--background");
  core.Start({.terminal = true, .standInParent = options});
  const bool printed = core.WaitUntil(
      [&] {
        const auto lines = PacketLines(core.Console());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(awaited, 0) == 0; });
      },
      60s);
  core.Signal(SIGINT);  // the stand-in parent sends the stop packet
  EXPECT_EQ(core.Wait(60s), 0) << core.Stderr();
  EXPECT_TRUE(printed) << core.Console();
  return PacketLines(core.Console());
}

// A plugin's packets as they arrive: one without a header of this format,
// one whose header frames it, and one of 100,000 bytes that the core sends
// as a record of 65,536 bytes and one of the rest.
TEST(StandInParent, DecodesHeadersPrintsTheWholeTextAndJoinsSeveralRecords) {
  CoreProcess core;
  core.AddPlugin("a.so",
                 "open parent 40\n"
                 "open framed 200 0x00100000 0x33 0x5a\n"
                 "open framed 100000 0x00100000 0x34 0x5b\n");
  const std::string last =
      "parent: record 2 of a packet of 100000 bytes: bytes 65536..99999, "
      "the last: " +
      std::string(34464, 'P');
  const auto lines = RunUntil(core, {}, last);
  const std::vector<std::string> expected = {
      "parent: packet of 40 bytes, no header: " + std::string(40, 'P'),
      "parent: packet of 200 bytes: length 200 target 0x00100000 type 0x33 tag 0x5a: " +
          std::string(184, 'P'),
      "parent: packet of 100000 bytes in several records, record 1 of 65536 bytes: length 100000 "
      "target 0x00100000 type 0x34 tag 0x5b: " +
          std::string(65520, 'P'),
      last,
  };
  EXPECT_EQ(lines, expected);
}

// --packet sends the camera's counters request (its tag is 1, the first
// packet sent); the answer is decoded, and --hex adds its bytes.
TEST(StandInParent, ShowsTheCamerasAnswerToItsCountersRequest) {
  CoreProcess core;
  core.WriteFile("camera.conf", "cameras 1\nfps 25\naudio_fps 0\nreport_seconds 0\n");
  core.AddLibrary(std::filesystem::path(EXAMPLE_PLUGIN_DIR) / "camera.so", "camera.so");
  const auto lines = RunUntil(core, {"--hex", "--packet", "0x01000000 0x20"}, "  000020");
  ASSERT_GE(lines.size(), 4u) << core.Console();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      lines[0], match,
      std::regex(R"(parent: packet of (\d+) bytes: length \1 target 0x01000000 type 0x21 tag 0x1: )"
                 R"(frames=(\d+) keyframes=\d+)")))
      << lines[0];
  char length[8];
  std::snprintf(length, sizeof length, "%02x", static_cast<unsigned>(std::stoul(match[1])));
  EXPECT_EQ(lines[1].substr(0, 57),
            std::string("  000000  ") + length + " 00 00 00 00 00 00 01 21 00 00 00 01 00 00 00");
  EXPECT_EQ(lines[2].substr(0, 30), "  000010  66 72 61 6d 65 73 3d");  // "frames="
}

}  // namespace
}  // namespace coretest
