// The real core executable under valgrind's memcheck, started by the
// stand-in parent as tools/run.sh starts it: no invalid access, no block
// definitely lost, in a whole run from the start to the side log plugin's
// last line.
//
// The core takes malloc from libmimalloc.so, which serves the plugins too;
// memcheck replaces that library's allocation functions by name
// (--soname-synonyms), so every payload, the core's and the plugins', is a
// block it tracks. The second test proves that it does: a plugin's leak and
// overread must fail the run.
//
// libmimalloc.so exports free and operator delete as one function under
// several names, and memcheck reports each such delete as a mismatched free;
// mismatches are therefore not checked here (AddressSanitizer checks them in
// the asan tree).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

constexpr int kMemcheckFailed = 99;

std::vector<std::string> Memcheck(const CoreProcess& core) {
  return {VALGRIND,
          "--tool=memcheck",
          "--error-exitcode=" + std::to_string(kMemcheckFailed),
          "--leak-check=full",
          "--errors-for-leak-kinds=definite",
          "--show-leak-kinds=definite",
          "--show-mismatched-frees=no",
          "--soname-synonyms=somalloc=libmimalloc.so*",
          "--suppressions=" MEMCHECK_SUPPRESSIONS,
          "--log-file=" + (core.dir() / "memcheck.txt").string()};
}

// The number after `label` in memcheck's report, or -1.
long long Figure(const std::string& report, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(report, match, std::regex(label + " ([0-9,]+)"))) return -1;
  std::string digits = match[1];
  std::erase(digits, ',');
  return std::stoll(digits);
}

TEST(Memcheck, TheSamplePluginsRunWithoutInvalidAccessOrLeak) {
  CoreProcess core;
  for (const char* name : {"LogPI.so", "camera.so", "recorder.so", "tracer.so"}) {
    core.AddLibrary(std::filesystem::path(EXAMPLE_PLUGIN_DIR) / name, name);
  }
  core.Start({.standInParent = {"--run-for", "5"}, .wrapper = Memcheck(core)});
  ASSERT_EQ(core.Wait(60s), 0) << core.ReadFile("memcheck.txt");

  const std::string report = core.ReadFile("memcheck.txt");
  EXPECT_EQ(Figure(report, "ERROR SUMMARY:"), 0) << report;
  // Each frame the core accepted is a payload it copied into a block of its
  // own: memcheck saw at least those allocations.
  long long accepted = 0;
  std::istringstream stats(core.ReadFile("camera.stats"));
  for (std::string line; std::getline(stats, line);) {
    std::smatch match;
    if (std::regex_search(line, match, std::regex(" accepted ([0-9]+)"))) {
      accepted += std::stoll(match[1]);
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GE(Figure(report, "total heap usage:"), accepted) << report;
  EXPECT_NE(core.ReadFile("dvr.log").rfind("Plugins unloaded"), std::string::npos);
}

TEST(Memcheck, APluginsLeakAndOverreadFailTheRun) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00010000\nopen leak 64\nopen overread 16\n");
  core.Start({.standInParent = {"--run-for", "1"}, .wrapper = Memcheck(core)});
  ASSERT_EQ(core.Wait(60s), kMemcheckFailed) << core.ReadFile("memcheck.txt");
  const std::string report = core.ReadFile("memcheck.txt");
  EXPECT_NE(report.find("Invalid read of size 1"), std::string::npos) << report;
  EXPECT_NE(report.find("64 bytes in 1 blocks are definitely lost"), std::string::npos) << report;
}

}  // namespace
}  // namespace coretest
