/*
 * Gives tests a scratch directory that removes itself, and handles the test plugin's files in it.
 * AddTestPlugin puts a library and its settings in place before a run; JournalLines and Slurp read
 * back what the run left.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "tools/scratch/scratch.h"

namespace coretest {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory(const std::string& prefix, Keep keep) : keep_(keep) {
  path_ = scratch::MakeDirectory(fs::temp_directory_path(), prefix);
}

ScratchDirectory::~ScratchDirectory() {
  if (keep_ == Keep::onRequest && getenv("CORE_TEST_KEEP_RUNDIR") != nullptr) return;
  // With an error_code, a failed removal is not thrown out of the destructor, where it would end
  // the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path AddTestPlugin(const fs::path& dir, const fs::path& subdir, const std::string& name,
                       const std::string& settings, const std::string& variant) {
  const fs::path path = dir / subdir / name;
  fs::create_directories(path.parent_path());
  fs::copy_file(fs::path(TEST_PLUGIN_DIR) / (variant + ".so"), path,
                fs::copy_options::overwrite_existing);
  // Empty settings write nothing and leave an earlier plugin-cfg file for this name as it was.
  if (!settings.empty()) {
    const fs::path config = dir / "plugin-cfg" / name;
    fs::create_directories(config.parent_path());
    std::ofstream(config, std::ios::binary) << settings;
  }
  return path;
}

std::vector<std::string> JournalLines(const fs::path& dir) {
  std::ifstream in(dir / "journal.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace coretest
