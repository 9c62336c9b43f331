// What the configuration tests share: a fresh working directory for the
// bare file names, and a spy on the file-system seam that can fail one kind
// of call with an errno, short a write, or end the process at a step of a
// save (as a crash would).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/file_system.h"
#include "tests/support/files.h"

namespace configtest {

// A temporary directory made the working directory for its lifetime.
class WorkingDirectory {
 public:
  WorkingDirectory();
  ~WorkingDirectory();
  const std::filesystem::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& content);
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  coretest::ScratchDirectory scratch_{"config-test-"};
  std::filesystem::path path_ = scratch_.path();
  std::filesystem::path previous_;
};

// Installs itself as the file-system seam for its lifetime; every call goes
// to the real one unless told otherwise.
class FilesSpy {
 public:
  FilesSpy();
  ~FilesSpy();
  // The next calls of `call` ("create", "flush", "sync", "close", "rename",
  // "remove", "syncDirectory", "read", "type", "readLink") fail with
  // `error`.
  void Fail(const std::string& call, int error);
  // Writes put only this many bytes, without a stream error.
  void ShortWrites(size_t bytes);
  // The companion file is a stream on /dev/full: the bytes fail when they
  // reach the device (at a write past the stream's buffer, or at the close).
  void FullDisk();
  // The process ends (_exit) just after the real call `call` has returned;
  // with `partial`, a write puts half its bytes first, then the process ends.
  void ExitAfter(const std::string& call, bool partial = false);
  // Every sync of a file or a directory takes `delay`, as on slow flash,
  // instead of reaching this machine's disk, whose own delays would blur
  // the timing.
  void SlowSyncs(std::chrono::milliseconds delay);
  int Calls(const std::string& call) const;

 private:
  FileSystem saved_;
};

}  // namespace configtest
