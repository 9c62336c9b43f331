// Fresh directories for runs of the core, shared by the test helpers
// (tests/support/files.h) and the benchmark's runner (bench/core_run.h).
// Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace scratch {

// Makes the directory `parent`/`prefix` + six random characters, which did
// not exist before, and returns its path; throws std::runtime_error when it
// cannot be made.
std::filesystem::path MakeDirectory(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace scratch
