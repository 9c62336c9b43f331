// The command line and the exit codes of the core executable.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

TEST(CommandLine, HelpPrintsVersionAndUsageAndExitsBeforeAnythingElse) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\n");
  core.Start({.args = {"-h"}});
  EXPECT_EQ(core.Wait(), 0);
  // The version as written: the one test that holds the literal, so that a
  // wrong kCoreVersion shows here and not only in the lines built from it.
  EXPECT_EQ(core.Stderr(),
            "core version 22.09.2.0\nUsage: " + (core.dir() / "core").string() + " <pipe>\n");
  EXPECT_TRUE(core.Journal().empty()) << "no plugin may be loaded for -h";
}

// A pipe number that is not an open descriptor ends the run with code 2;
// that is how these cases show which descriptor the arguments selected.
struct PipeCase {
  const char* name;
  std::vector<std::string> args;
  bool closedStdin;
};

class PipeArgument : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipeArgument, NamesADescriptorThatIsNotOpen) {
  CoreProcess core;
  core.Start({.terminal = true, .args = GetParam().args, .closedStdin = GetParam().closedStdin});
  EXPECT_EQ(core.Wait(), 2);
  EXPECT_EQ(core.Stderr(), "failed to initialize core\n");
  EXPECT_NE(core.Console().find("failed to open ipc pipe"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeArgument,
                         ::testing::Values(PipeCase{"NotOpen", {"9"}, false},
                                           PipeCase{"NoDigitsIsDescriptorZero", {"abc"}, true},
                                           PipeCase{
                                               "HelpAfterThePipeIsIgnored", {"7", "-h"}, false},
                                           PipeCase{"OtherOptionsAreSkipped", {"-x", "5"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same argument lists with the descriptor open: the core adopts it and
// runs until a signal.
struct OpenPipeCase {
  const char* name;
  std::vector<std::string> args;
  int descriptor;
};

class OpenPipeArgument : public ::testing::TestWithParam<OpenPipeCase> {};

TEST_P(OpenPipeArgument, IsAdoptedAsTheParentLink) {
  CoreProcess core;
  core.AddPlugin("probe.so", "id 0x10000\n");
  core.Start({.parent = true,
              .terminal = true,
              .args = GetParam().args,
              .parentDescriptor = GetParam().descriptor});
  // Plugins load after the signals are armed.
  ASSERT_TRUE(core.WaitForJournal("probe.so Load"));
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(), 0);
  EXPECT_EQ(core.Stderr(), "");
  // A stop during the wait for the parent's identification ends that wait;
  // the start-up still runs to its end.
  const std::string console = core.Console();
  const auto started = console.find(StartedLine());
  ASSERT_NE(started, std::string::npos);
  EXPECT_NE(console.find(StoppingLine(), started), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenPipeArgument,
                         ::testing::Values(OpenPipeCase{"NoDigitsIsDescriptorZero", {"abc"}, 0},
                                           OpenPipeCase{"HelpAfterThePipe", {"7", "-h"}, 7},
                                           OpenPipeCase{"SkippedOption", {"-x", "5"}, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace coretest
