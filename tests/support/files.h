// What the suites share about files: a scratch directory, reading a whole
// file, and the test plugin's files (the library copied in, its plugin-cfg
// settings, the journal it writes; see tests/plugins/test_plugin.cc).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace coretest {

// A fresh directory in the temporary directory, named `prefix` and six
// random characters; removed with what it holds when the object goes
// (kept instead, with Keep::onRequest, while CORE_TEST_KEEP_RUNDIR is set).
class ScratchDirectory {
 public:
  enum class Keep { never, onRequest };
  explicit ScratchDirectory(const std::string& prefix, Keep keep = Keep::never);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  Keep keep_;
};

// The whole file at `path`, "" when it cannot be read.
std::string Slurp(const std::filesystem::path& path);

// Copies the test plugin `variant` ("testplugin", "testplugin_loadonly",
// "testplugin_noload") to `dir`/`subdir`/`name`, replacing a file there,
// and with `settings` writes them to `dir`/plugin-cfg/`name`, where the
// plugin reads them when `dir` is its working directory. Returns the copy.
std::filesystem::path AddTestPlugin(const std::filesystem::path& dir,
                                    const std::filesystem::path& subdir, const std::string& name,
                                    const std::string& settings = "",
                                    const std::string& variant = "testplugin");

// The lines the test plugins journaled in `dir` (journal.txt there, written
// when `dir` is their working directory), in order: "<fileName> <what> ...".
std::vector<std::string> JournalLines(const std::filesystem::path& dir);

}  // namespace coretest
