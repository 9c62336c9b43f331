// Starting a program as a child process and polling for what it does, as
// the process-level test fixture (tests/support/core_process.h) and the
// benchmark's runner (bench/core_run.h) run the core: in a directory of its
// own, standard input and output on /dev/null unless given, standard error
// to a file, no descriptor of this process but the one it is passed, and
// the default signal mask. Reaping stays with the caller, which decides
// whether it measures the child (wait4) or only waits for it.
//
// Start forks: the child runs only async-signal-safe calls before exec, so
// any thread of this process may call it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace child {

struct Options {
  std::filesystem::path dir;      // the child's working directory
  std::vector<std::string> argv;  // argv[0]: the path of the program run
  // The child's environment ("NAME=value" each); none: this process's.
  std::optional<std::vector<std::string>> environment;
  std::string stderrPath;  // standard error goes to this file, created or truncated
  int stdoutFd = -1;       // standard output; -1: /dev/null
  // A descriptor of this process that the child gets as number passAs
  // (close-on-exec cleared); -1: none.
  int passFd = -1;
  int passAs = -1;
  // Standard input closed instead of on /dev/null (unless passAs is 0).
  bool closedStdin = false;
  // The child is killed when the thread that started it ends
  // (PR_SET_PDEATHSIG): a runner that is killed takes its child along.
  bool dieWithParent = false;
};

// Forks and runs the program. Returns the child's pid, or -1 when fork
// failed. A child that cannot enter `dir` exits with 126, one whose exec
// fails with 127.
pid_t Start(const Options& options);

// Calls `done` every `period` until it holds or `timeout` has passed.
// Returns true when it held within the timeout, else `done()` once more.
bool PollUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout,
               std::chrono::microseconds period);

}  // namespace child
