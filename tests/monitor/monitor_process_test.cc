// The monitor and the leak report as the core process shows them: a plugin
// that takes memory past the limit for real has its video turned away, and
// payloads that plugins kept are named when the core ends, per plugin in the
// log and per payload at level 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

// core.xml that lets the core's level-0 messages through (the leak report is
// one).
constexpr const char* kCoreAtLevelZero =
    "<?xml ?><Ovix Delta=\"0\"><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"
    "</Module></Modules></Ovix>";

TEST(MonitorProcess, MemoryTakenPastTheLimitThrottlesVideo) {
  CoreProcess core;
  // The worker takes 210 MiB, waits for the monitor's next measurement and
  // sends five video frames (the first a key frame).
  core.AddPlugin("hog.so",
                 "id 0x10000\nworker 1\nworker allocate 210\nworker sleep_ms 3000\n"
                 "worker events 5 0x1 0x1000000 16\nworker wait_close\nclose release_memory\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitUntil([&] { return core.Journal("sent", "hog.so").size() == 5; }, 30s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_NE(core.Console().find("available system memory is low, throttling video"),
            std::string::npos)
      << core.Console();
  for (const auto& sent : core.Journal("sent", "hog.so")) {
    EXPECT_EQ(sent.Get("result"), "5") << sent.text;
  }
}

TEST(MonitorProcess, TheLeakReportNamesThePluginsThatKeptPayloads) {
  CoreProcess core;
  core.WriteFile("core.xml", kCoreAtLevelZero);
  core.AddPlugin("a.so", "id 0x00020000\nwrites 1\nkeep 1\n");
  core.AddPlugin("b.so", "id 0x00030000\nwrites 1\nkeep 1\n");
  core.AddPlugin("p.so", "id 0x00040000\nopen events 3 0x8 0 16\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitUntil([&] { return core.Journal("Write", "b.so").size() >= 3; }));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  const std::string console = core.Console();
  const std::regex line("address 0x[0-9a-f]+ leaked by plugins \\[(20000,30000|30000,20000)\\]");
  size_t leaks = 0;
  for (auto it = std::sregex_iterator(console.begin(), console.end(), line);
       it != std::sregex_iterator(); ++it) {
    ++leaks;
  }
  EXPECT_EQ(leaks, 3u) << console;
}

TEST(MonitorProcess, NothingIsReportedWhenEverythingWasReleased) {
  CoreProcess core;
  core.WriteFile("core.xml", kCoreAtLevelZero);
  core.AddPlugin("a.so", "id 0x00020000\nwrites 1\nkeep 1\nwrite release_kept\n");
  core.AddPlugin("p.so", "id 0x00040000\nopen events 3 0x8 0 16\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitUntil([&] { return core.Journal("sent", "a.so").size() >= 3; }));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_NE(core.Console().find("Core: Loaded plugin: a.so"), std::string::npos);  // level 0 shows
  EXPECT_EQ(core.Console().find("leaked by plugins"), std::string::npos) << core.Console();
}

// With the defaults: a plugin that kept a payload and never released it is
// named once, with what it held, on the console and in the log plugin's
// file before its last line; one that released everything is not.
TEST(MonitorProcess, APluginStillHoldingPayloadsWhenUnloadedIsNamedInTheLog) {
  CoreProcess core;
  core.AddLibrary(std::filesystem::path(EXAMPLE_PLUGIN_DIR) / "LogPI.so", "LogPI.so");
  core.AddPlugin("a.so", "id 0x00020000\nwrites 1\nkeep 1\n");
  core.AddPlugin("b.so", "id 0x00030000\nwrites 1\nkeep 1\nwrite release_kept\n");
  core.AddPlugin("p.so", "id 0x00040000\nopen event 0x8 0 16\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitUntil([&] {
    return !core.Journal("Write", "a.so").empty() && !core.Journal("sent", "b.so").empty();
  }));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);

  const std::string summary =
      "a.so (ID 0x00020000) still held 1 payload (16 bytes) when it was unloaded";
  const std::string console = core.Console();
  EXPECT_NE(console.find(summary), std::string::npos) << console;
  const std::string log = core.ReadFile("dvr.log");
  const size_t line = log.find(summary);
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.find(summary, line + 1), std::string::npos) << log;
  EXPECT_LT(log.find("unloading object a.so"), line) << log;
  EXPECT_GT(log.rfind("Plugins unloaded"), line) << log;
  for (const std::string& text : {console, log}) {
    EXPECT_EQ(text.find("b.so (ID"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace coretest
