// Running a program to its end and collecting what it printed, for the
// tests of the tools and of the SDK. Every wait is bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace coretest {

struct ProgramRun {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  std::filesystem::path dir;      // working directory; empty: this one
  // A program built for the target: under a cross build it is started
  // through the same emulator that runs the tests (CORE_EMULATOR).
  bool target = false;
  std::vector<std::string> env{};  // "NAME=VALUE", added to this environment
  std::chrono::milliseconds timeout = std::chrono::minutes(3);
};

struct ProgramResult {
  // The exit code, 128 + signal number when a signal ended it, -1 when the
  // program could not be started or ran past its timeout (then killed).
  int exitCode = -1;
  std::string output;  // standard output and standard error, interleaved

  // The text after "key: " on the first line that starts with it, or
  // "<missing>".
  std::string Line(const std::string& key) const;
  bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

ProgramResult RunProgram(const ProgramRun& run);

}  // namespace coretest
