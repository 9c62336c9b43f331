// In-process fixture for the plugin host: a core object that captures its log
// lines and can run on a steered clock, a run directory laid out like the
// executable's (plugins/, protected-plugins/, the working directory of the
// test plugins), and a spy on the loader seam that counts opens and closes
// and can serve fake libraries whose entry points record the raw records the
// host passes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "core/host_glue.h"
#include "tests/support/files.h"
#include "tests/support/records.h"
#include "tests/support/test_core.h"

namespace hosttest {

using coretest::LogLine;
// The test core, with the core's name set as Init would and level-0 lines
// wanted; plugins' events are answered as refused instead of piling up in
// a queue that no dispatch loop empties (see HostTest).
using coretest::TestCore;

// One call of a fake entry point: the bytes of both records as the host
// handed them over (the output record before the fake wrote to it).
struct Capture {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  std::string text;             // Write: the `len` bytes at `data`
  bool zeroTerminated = false;  // Write: data[len] == 0
};

// What fake libraries answer and saw. One set for all fakes of a test.
struct FakeState {
  std::mutex mutex;
  std::map<std::string, std::vector<Capture>> calls;  // entry name -> calls
  _LoadParmsOut reply{};                              // copied over by Load
  int loadResult = 0;

  std::vector<Capture> Calls(const std::string& entry);
  // The texts of every Write, in order.
  std::vector<std::string> Written();
};
FakeState& Fakes();
// The fake entry point of that name (for hand-built records).
DvrEntryPoint FakeEntry(const std::string& entry);

// Installs itself as the loader for its lifetime. Real libraries go to the
// dynamic loader; paths registered with AddFake are served by fakes.
class LoaderSpy {
 public:
  LoaderSpy();
  ~LoaderSpy();

  // Serves the file at `path` (however the host names it to the loader) with
  // the named entry points of the fake library (any of Load Unload Open
  // Close Read Write Seek IOCTL).
  void AddFake(const std::string& path, const std::set<std::string>& entries);
  // A handle for a fake that was never opened (for hand-built records).
  void* FakeHandle(const std::string& path);

  // File names (last path component) of the libraries closed, in order.
  std::vector<std::string> Closed();
  int ClosedCount(const std::string& fileName);
  int OpenCount(const std::string& fileName);
  // Private instances of a library still mapped (the openPrivate seam).
  int PrivateOpenCount(const std::string& fileName);
  // Makes every later private load fail.
  void FailPrivateLoads();
};

// A run directory with the core beside plugins/ and protected-plugins/,
// made the working directory for the test; a TestCore built around it.
class HostTest : public ::testing::Test {
 protected:
  HostTest();
  ~HostTest() override;

  // Copies a test plugin variant into `subdir` as `name` with `settings`.
  std::filesystem::path AddPlugin(const std::string& name, const std::string& settings = "",
                                  const std::string& subdir = "plugins",
                                  const std::string& variant = "testplugin");
  // An empty file in `subdir` served by a fake with `entries`.
  std::filesystem::path AddFake(const std::string& name, const std::set<std::string>& entries,
                                const std::string& subdir = "plugins");
  void WriteFile(const std::filesystem::path& relative, const std::string& content);

  // Journal lines of the test plugins ("<fileName> <what> ..."), in order.
  std::vector<std::string> Journal();
  // Journal lines of `plugin` whose second word is `what`.
  std::vector<std::string> Journal(const std::string& plugin, const std::string& what);
  // Index of the first journal line starting with `prefix`, or -1.
  int JournalIndex(const std::string& prefix);
  // File names of the table, in table order.
  std::vector<std::string> TableNames();

  // The core's clock as the host takes it (its steady time is the core's
  // Now, which tests steer).
  Clock& HostClock() { return static_cast<dvrcore&>(*core_).clock; }

  // Closes and unloads what is still in the table (no side log plugin).
  void ShutDown();

  // Removed last, after the core and the spy.
  coretest::ScratchDirectory scratch_{"host-test-"};
  std::filesystem::path dir_ = scratch_.path();
  LoaderSpy spy_;
  std::unique_ptr<TestCore> core_;

 private:
  std::filesystem::path previousDirectory_;
};

}  // namespace hosttest
