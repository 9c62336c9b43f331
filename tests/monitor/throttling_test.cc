// The memory side of the monitor as plain code: the resident size from
// statm, the throttling decision, the leak reports' texts.
#include "monitor/throttling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/leak_report.h"

namespace {

// Pins down three pure pieces of the monitor by feeding literal inputs and comparing exact
// results, so no clock, process or plugin is involved. The throttling cases replay timed
// measurements through one state object, since each decision depends on the ones before it. The
// report cases compare whole strings, so a change of wording, number format or order fails here.
constexpr int64_t kSecond = 1'000'000'000;

TEST(Statm, ResidentPagesTimesThePageSize) {
  // The second field counts, not the first: 48640 pages of 4096 bytes give 199229440.
  EXPECT_EQ(ResidentBytesFromStatm("12345 48640 300 1 0 900 0\n", 4096), 48640u * 4096u);
  EXPECT_EQ(ResidentBytesFromStatm("12345", 4096), 0u);  // fewer than two numbers: 0 pages
  EXPECT_EQ(ResidentBytesFromStatm("", 4096), 0u);
  // A readable second field does not help when the first is not a number; the result is still 0.
  EXPECT_EQ(ResidentBytesFromStatm("x 5", 4096), 0u);
}

// An episode ends on a measurement under the limit at least 60 s after the last one over it. The
// bound is inclusive: over at 10 s, 69 s gives kNone and 70 s gives kOk.
TEST(Throttling, FollowsEachMeasurementAndAnnouncesOncePerEpisode) {
  const struct {
    const char* label;
    std::vector<std::pair<int64_t, bool>> measurements;  // (seconds, over the limit)
    std::vector<ThrottleChange> changes;
    bool throttled;
    // The time of the latest measurement over the limit, not of the episode's start: over at 10
    // and 40 leaves 40, so 80 s is still too early for kOk.
    int64_t since;  // seconds; -1: not throttling
  } cases[] = {
      {"under: nothing", {{10, false}}, {ThrottleChange::kNone}, false, -1},
      {"over: low, at once", {{10, true}}, {ThrottleChange::kLow}, true, 10},
      {"over then under: not throttled at once, still held",
       {{10, true}, {11, false}},
       {ThrottleChange::kLow, ThrottleChange::kNone},
       false,
       10},
      {"ok only 60 s after the last over",
       {{10, true}, {11, false}, {69, false}, {70, false}},
       {ThrottleChange::kLow, ThrottleChange::kNone, ThrottleChange::kNone, ThrottleChange::kOk},
       false,
       -1},
      {"over, under, over within 60 s: one low, no ok",
       {{10, true}, {20, false}, {40, true}, {80, false}},
       {ThrottleChange::kLow, ThrottleChange::kNone, ThrottleChange::kNone, ThrottleChange::kNone},
       false,
       40},
      {"a new episode after ok announces again",
       {{10, true}, {70, false}, {71, true}},
       {ThrottleChange::kLow, ThrottleChange::kOk, ThrottleChange::kLow},
       true,
       71},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh for each case but shared by its measurements, which must therefore run in time order.
    ThrottleState state;
    std::vector<ThrottleChange> changes;
    for (const auto& [seconds, over] : c.measurements) {
      changes.push_back(DecideThrottling(state, over, seconds * kSecond));
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(state.throttled, c.throttled);
    EXPECT_EQ(state.throttledSince, c.since < 0 ? kNotThrottling : c.since * kSecond);
  }
}

TEST(LeakReport, OneLinePerPayloadWithItsHoldersInHex) {
  int a = 0, b = 0;
  const std::string text = LeakReportText({{&a, {0x00040000, 0x00470000}}, {&b, {0x80000000}}});
  // Stack addresses differ between runs, so the expected text is built by streaming the same
  // pointers.
  std::ostringstream expected;
  expected << "address " << static_cast<const void*>(&a) << " leaked by plugins [40000,470000]\n"
           << "address " << static_cast<const void*>(&b) << " leaked by plugins [80000000]\n";
  EXPECT_EQ(text, expected.str());
  EXPECT_EQ(text.rfind("address 0x", 0), 0u);
  EXPECT_EQ(LeakReportText({}), "");
}

TEST(LeakReport, OneSummaryLinePerPluginStillHoldingInTheTablesOrder) {
  // Deliberately not sorted by ID, so that output ordered by ID would fail: b.so must precede
  // a.so. The 5000000000 bytes below do not fit in 32 bits.
  const std::vector<UnloadedPlugin> plugins = {
      {0x00030000, "b.so"}, {0x00020000, "a.so"}, {0x00040000, "c.so"}};
  const std::string advice =
      "; a plugin sends one release event (its own ID, the pointer it was given) for each "
      "payload it keeps, before its Unload returns";
  // The core's own holds name no plugin; c.so holds nothing.
  EXPECT_EQ(LeakSummaryLines(
                plugins,
                {{0x00020000, {3, 5'000'000'000}}, {0x00030000, {1, 16}}, {0x80000000, {2, 10}}}),
            (std::vector<std::string>{
                "b.so (ID 0x00030000) still held 1 payload (16 bytes) when it was unloaded: it "
                "kept it and never released it" +
                    advice,
                "a.so (ID 0x00020000) still held 3 payloads (5000000000 bytes) when it was "
                "unloaded: it kept them and never released them" +
                    advice}));
  EXPECT_TRUE(LeakSummaryLines(plugins, {}).empty());
  // Holds under an ID missing from the plugin table yield no line, even when they are the only
  // ones.
  EXPECT_TRUE(LeakSummaryLines(plugins, {{0x80000000, {1, 1}}}).empty());
}

}  // namespace
