#include "tools/child/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <thread>

namespace child {

pid_t Start(const Options& options) {
  // Everything the child needs is built before the fork: after it, the
  // child allocates nothing.
  std::vector<std::string> argv = options.argv;
  std::vector<char*> cargv;
  for (auto& arg : argv) cargv.push_back(arg.data());
  cargv.push_back(nullptr);
  std::vector<std::string> environment;
  std::vector<char*> cenv;
  if (options.environment) {
    environment = *options.environment;
    for (auto& variable : environment) cenv.push_back(variable.data());
    cenv.push_back(nullptr);
  }
  const char* dir = options.dir.c_str();
  const char* errPath = options.stderrPath.c_str();

  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (options.dieWithParent) prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (chdir(dir) != 0) _exit(126);
  const int null = open("/dev/null", O_RDWR);
  const int err = open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(null, STDIN_FILENO);
  dup2(options.stdoutFd >= 0 ? options.stdoutFd : null, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (options.passAs >= 0) {
    dup2(options.passFd, options.passAs);
    fcntl(options.passAs, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
  }
  if (options.closedStdin && options.passAs != STDIN_FILENO) close(STDIN_FILENO);
  // Nothing else leaks into the child: close every other descriptor.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != options.passAs) close(fd);
  }
  // Default signal mask for the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.environment) {
    execve(cargv[0], cargv.data(), cenv.data());
  } else {
    execv(cargv[0], cargv.data());
  }
  _exit(127);
}

bool PollUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout,
               std::chrono::microseconds period) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace child
