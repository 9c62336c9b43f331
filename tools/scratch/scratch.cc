/*
 * Creates uniquely named directories with mkdtemp and never removes them.
 */
#include "tools/scratch/scratch.h"

#include <stdlib.h>

#include <stdexcept>

namespace scratch {

std::filesystem::path MakeDirectory(const std::filesystem::path& parent,
                                    const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // Replaces the six X's in place, so pattern must be writable and then holds the path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace scratch
