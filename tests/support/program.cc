/*
 * Runs a program in a child process with both output streams on one pipe, and reads that pipe
 * until every writer has gone. Only then is the exit collected, under the same deadline. A run
 * that passes the deadline is killed with its process group and keeps exit code -1.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

extern char** environ;

namespace coretest {

std::string ProgramResult::Line(const std::string& key) const {
  std::istringstream lines(output);
  const std::string prefix = key + ": ";
  for (std::string line; std::getline(lines, line);) {
    // Only a match at position 0 counts, so the key "ID" does not pick up a line such as "special
    // ID: none".
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "<missing>";
}

ProgramResult RunProgram(const ProgramRun& run) {
  std::vector<std::string> argv;
  if (run.target) {
    std::istringstream emulator(CORE_EMULATOR);
    for (std::string part; std::getline(emulator, part, '|');) {
      if (!part.empty()) argv.push_back(part);
    }
  }
  argv.insert(argv.end(), run.argv.begin(), run.argv.end());
  std::vector<char*> cargv;
  for (auto& arg : argv) cargv.push_back(arg.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), run.env.begin(), run.env.end());
  std::vector<char*> cenv;
  for (auto& entry : env) cenv.push_back(entry.data());
  cenv.push_back(nullptr);

  ProgramResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  // The argument and environment arrays are complete before the fork, so the child allocates
  // nothing before exec; another thread might have held the heap's lock at the fork.
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  if (pid == 0) {
    // A process group of its own, so that a timeout ends its children too.
    setpgid(0, 0);
    if (!run.dir.empty() && chdir(run.dir.c_str()) != 0) _exit(126);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // While this process kept its own write end open, the read below would never see the end of the
  // output.
  close(out[1]);

  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd ready{out[0], POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes round again, and the check of `left` then ends the loop.
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has gone
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  // The output has ended; the exit may still take a moment, within the
  // same deadline.
  int status = 0;
  while (!timedOut && waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) timedOut = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timedOut) {
    // The negative number addresses the whole group; the wait after it reaps the child itself.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) {
    result.output += "\n<killed after the timeout>\n";
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace coretest
