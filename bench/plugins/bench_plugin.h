// Helpers shared by the benchmark plugins (header only; each plugin is its own
// library, so each gets its own copy of these functions and of their state).
//
// A benchmark plugin finds its own file name with dladdr and from it the run
// directory (the parent of the folder it was loaded from). Its settings are
// "<run>/bench/<file name>.cfg", one "key value" pair a line ('#' starts a
// comment); it writes its measurements to "<run>/bench/<file name>.result" in
// the same form, through a ".tmp" file and a rename, so that a reader never
// sees half a file.
//
// Threads: Identity, Settings and WriteResults may be called from any thread;
// none keeps state beyond what the caller holds.
#pragma once

#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace benchplugin {

inline int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of the whole process (every thread of the core), in nanoseconds.
inline int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Identity {
  std::string fileName;  // "c0.so"
  std::string runDir;    // "/tmp/x" for "/tmp/x/plugins/c0.so"
  std::string BenchPath(const std::string& suffix) const {
    return runDir + "/bench/" + fileName + suffix;
  }
};

// The library holding `anchor` (any function of the calling plugin).
inline Identity FindIdentity(const void* anchor) {
  Identity id;
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) return id;
  std::string path = info.dli_fname;
  char* real = realpath(path.c_str(), nullptr);
  if (real != nullptr) {
    path = real;
    std::free(real);
  }
  const std::filesystem::path library(path);
  id.fileName = library.filename().string();
  id.runDir = library.parent_path().parent_path().string();
  return id;
}

class Settings {
 public:
  // Reads the settings of `id`; a missing file leaves every default in place.
  explicit Settings(const Identity& id) {
    std::ifstream in(id.BenchPath(".cfg"));
    std::string line;
    while (std::getline(in, line)) {
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string key, value;
      if (words >> key >> value) values_[key] = value;
    }
  }
  uint64_t Get(const std::string& key, uint64_t fallback) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    return std::strtoull(it->second.c_str(), nullptr, 0);
  }

 private:
  std::map<std::string, std::string> values_;
};

// Replaces the result file of `id` with `text`. False if it could not be
// written.
inline bool WriteResults(const Identity& id, const std::string& text) {
  const std::string path = id.BenchPath(".result");
  const std::string tmp = path + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace benchplugin
