// The entry point: core [-h] <pipe>
#include <wx/app.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/dvrcore.h"
#include "core/fatal_signals.h"

namespace {

// The pipe argument, read as atoi reads it (sign and leading digits, no
// digits gives 0), clamped to the range of int instead of overflowing.
int ParsePipe(const char* text) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  int pipe = -1;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      pipe = ParsePipe(arg);
      break;
    }
    if (arg[1] == 'h') {
      std::fprintf(stderr, "core version %s\n", kCoreVersion);
      std::fprintf(stderr, "Usage: %s <pipe>\n", argv[0]);
      return 0;
    }
  }

  // Before anything of a plugin can run: a plugin that crashes the core is
  // named on the console and in the system log.
  InstallFatalSignalReport();
  TunePayloadAllocator();
  wxInitialize();

  boost::system::error_code ec;
  const boost::filesystem::path cwd = boost::filesystem::current_path(ec);
  boost::filesystem::path exe;
  if (!ec) exe = boost::filesystem::canonical("/proc/self/exe", cwd, ec);
  if (ec) {
    std::fputs("failed to find canonical path\n", stderr);
    return 1;
  }

  dvrcore core(exe.string());
  if (!core.Init(pipe)) {
    std::fputs("failed to initialize core\n", stderr);
    return 2;
  }
  core.Start();
  wxUninitialize();
  return 0;
}
