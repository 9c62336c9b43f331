// Plugin discovery in one directory and the load order of the found paths.
#include <algorithm>
#include <string>
#include <system_error>

#include "host/host.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = "Korvel";

// The extension of a file name: from its last dot to the end. A name without
// a dot, or whose only dot is its first character, has none.
std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

bool IsMarkerPath(const fs::path& path) { return path.native().find(kMarker) != std::string::npos; }

// Path order: component by component from the root; std::string compares
// its chars as unsigned bytes, and a shorter string that is a prefix of the
// other comes first. A path with fewer components that agree comes first.
bool PathBefore(const fs::path& a, const fs::path& b) {
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end() && right != b.end(); ++left, ++right) {
    const int order = left->native().compare(right->native());
    if (order != 0) return order < 0;
  }
  return left == a.end() && right != b.end();
}

}  // namespace

void FindPlugins(const fs::path& directory, const std::string& extension,
                 std::vector<fs::path>& list) {
  std::error_code error;
  const fs::file_status status = fs::status(directory, error);
  if (error || !fs::is_directory(status)) return;

  fs::directory_iterator entry(directory, error);
  if (error) return;
  for (const fs::directory_iterator end; entry != end; entry.increment(error)) {
    if (error) return;
    const fs::path& path = entry->path();
    std::error_code entryError;
    const fs::file_status entryStatus = fs::status(path, entryError);
    if (entryError || !fs::is_regular_file(entryStatus)) continue;
    if (Extension(path.filename().native()) == extension) list.push_back(path);
  }
}

void SortLoadOrder(std::vector<fs::path>& list) {
  std::stable_sort(list.begin(), list.end(), [](const fs::path& a, const fs::path& b) {
    const bool markerA = IsMarkerPath(a);
    const bool markerB = IsMarkerPath(b);
    if (markerA != markerB) return markerA;
    return PathBefore(a, b);
  });
}
