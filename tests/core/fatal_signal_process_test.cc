// The real core killed by a plugin: the line on standard error names the
// plugin whose code was running, and the core still dies by the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

// How the core ends in this tree. A sanitizer's handler, installed before
// the report's, takes a fault over after the report: it prints its own
// report and exits with its own code. SIGABRT is left to the default action
// by both sanitizers.
void ExpectDiedBy(int code, int signal, const std::string& stderrText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (signal != SIGABRT && code < 128) {
    EXPECT_NE(stderrText.find("Sanitizer"), std::string::npos) << stderrText;
    return;
  }
#endif
  EXPECT_EQ(code, 128 + signal) << stderrText;
}

// Where the line finds crasher.so: as the code that was running, or as the
// plugin code nearest up the stack when the fault came in other code (the C
// library's abort(); under a sanitizer, an overflow may hit in its runtime,
// which every instrumented frame calls).
enum class Named { kRunning, kOnStack, kRunningOrOnStack };

// One console line of the core's on standard error that begins with `line`,
// names crasher.so as `named` says, and ends with the stop.
void ExpectOneReport(const std::string& stderrText, const std::string& line, Named named) {
  const std::string console = " core   " + line;
  const size_t at = stderrText.find(console);
  ASSERT_NE(at, std::string::npos) << stderrText;
  EXPECT_EQ(stderrText.find(console, at + 1), std::string::npos) << stderrText;
  const std::string rest = stderrText.substr(at, stderrText.find('\n', at) - at);
  const bool running = rest.find(" in plugin crasher.so at crasher.so+0x") != std::string::npos;
  const bool onStack =
      rest.find(" outside the plugins' code") != std::string::npos &&
      rest.find(", last plugin code on the stack: crasher.so+0x") != std::string::npos;
  switch (named) {
    case Named::kRunning:
      EXPECT_TRUE(running) << rest;
      break;
    case Named::kOnStack:
      EXPECT_TRUE(onStack) << rest;
      break;
    case Named::kRunningOrOnStack:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      EXPECT_TRUE(running || onStack) << rest;
#else
      EXPECT_TRUE(running) << rest;
#endif
      break;
  }
  EXPECT_NE(rest.find(": the core stops"), std::string::npos) << rest;
}

TEST(FatalSignalProcess, ThePluginWhoseCodeKilledTheCoreIsNamed) {
  const struct {
    const char* action;  // journaled by the test plugin when it runs
    const char* settings;
    int signal;
    const char* line;
    Named named;
  } cases[] = {
      {"crash", "writes 1\nwrite crash\n", SIGSEGV,
       "fatal signal SIGSEGV (address 0x0) in plugin crasher.so at crasher.so+0x", Named::kRunning},
      // The handler runs on a stack of its own, so an overflow is reported
      // too, on the main thread and on a worker thread alike.
      {"overflow", "writes 1\nwrite overflow\n", SIGSEGV, "fatal signal SIGSEGV (address 0x",
       Named::kRunningOrOnStack},
      {"overflow", "worker 1\nworker overflow\n", SIGSEGV, "fatal signal SIGSEGV (address 0x",
       Named::kRunningOrOnStack},
      // abort() raises the signal inside the C library, outside the plugin;
      // the plugin's return address on the stack names it.
      {"abort", "writes 1\nwrite abort\n", SIGABRT, "fatal signal SIGABRT (sent by process ",
       Named::kOnStack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    CoreProcess core;
    core.AddPlugin("crasher.so", std::string("id 0x00020000\n") + c.settings);
    core.AddPlugin("sender.so", "id 0x00040000\nopen events 1 0x8 0 16\n");
    core.Start({.terminal = true});
    const int code = core.Wait(60s);
    const std::string stderrText = core.Stderr();
    ASSERT_FALSE(core.Journal(c.action, "crasher.so").empty()) << core.ReadFile("journal.txt");
    ExpectDiedBy(code, c.signal, stderrText);
    ExpectOneReport(stderrText, c.line, c.named);
  }
}

// A packet from the parent runs the plugin's IOCTL on the I/O thread, which
// has a signal stack of its own as well.
TEST(FatalSignalProcess, APluginOverflowingTheIOThreadsStackIsNamed) {
  CoreProcess core;
  core.AddPlugin("crasher.so", "id 0x00020000\npacket overflow\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  ASSERT_TRUE(core.WaitForConsole(StartedLine(), 30s)) << core.Console();
  ASSERT_TRUE(core.SendToCore(Packet(0x00200000, 100, "deep")));
  const int code = core.Wait(60s);
  const std::string stderrText = core.Stderr();
  ASSERT_FALSE(core.Journal("overflow", "crasher.so").empty()) << core.ReadFile("journal.txt");
  ExpectDiedBy(code, SIGSEGV, stderrText);
  ExpectOneReport(stderrText, "fatal signal SIGSEGV (address 0x", Named::kRunningOrOnStack);
}

}  // namespace
}  // namespace coretest
