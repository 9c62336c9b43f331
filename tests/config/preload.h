// The environment that preloads kill_at_step (kill_at_step.c) into the core,
// after the sanitizer's runtime in a sanitizer tree, with one more variable
// for it. The test target defines KILL_AT_STEP and SANITIZER_RUNTIME
// (tests/config/CMakeLists.txt).
#pragma once

#include <string>
#include <vector>

namespace coretest {

inline std::vector<std::string> PreloadEnvironment(const std::string& more) {
  std::string preload = KILL_AT_STEP;
  // A sanitizer's runtime has to come first in the preload list.
  if (std::string(SANITIZER_RUNTIME) != "")
    preload = std::string(SANITIZER_RUNTIME) + ":" + preload;
  return {"LD_PRELOAD=" + preload, more};
}

}  // namespace coretest
