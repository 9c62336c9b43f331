/*
 * Runs a copy of the core as a child process in a scratch directory and lets a test drive and
 * watch it. Plugins and files go into that directory first; Start then spawns the process, with a
 * terminal and a socket to a parent when asked for. A thread copies the terminal's output to
 * console.txt, and the waiting methods poll that file and the journal rather than talk to the
 * core. Running and Wait share exitStatus_, where -1 means that the process has not been reaped.
 */
#include "tests/support/core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/version.h"
#include "tools/child/child.h"

namespace coretest {

namespace fs = std::filesystem;

namespace {

// Empty parts are dropped, so an empty text gives no parts at all; Start relies on this to tell
// that there is no emulator.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::string StartedLine() {
  return std::string("successfully started core version ") + kCoreVersion;
}

std::string StoppingLine() { return std::string("stopping core version ") + kCoreVersion + "..."; }

// The space in front of the key keeps "len" from matching inside "maxlen=". In "recorder.so Write
// key=1 len=4096", Get("len") finds no further space, and substr cuts the oversized count at the
// end of the line: "4096". A missing key and an empty value both give "".
std::string JournalLine::Get(const std::string& key) const {
  const std::string needle = " " + key + "=";
  const auto at = text.find(needle);
  if (at == std::string::npos) return "";
  const auto begin = at + needle.size();
  return text.substr(begin, text.find(' ', begin) - begin);
}

CoreProcess::CoreProcess() {
  fs::copy_file(CORE_BINARY, dir_ / "core");
  fs::create_directory(dir_ / "plugins");
  fs::create_directory(dir_ / "protected-plugins");
}

// Running may already have reaped the process without joining the reader, so the join is repeated
// here: destroying a joinable std::thread would end the test program.
CoreProcess::~CoreProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(5s);
  }
  if (parentFd_ >= 0) close(parentFd_);
  if (terminalReader_.joinable()) terminalReader_.join();
}

void CoreProcess::AddPlugin(const std::string& name, const std::string& settings,
                            const std::string& subdir, const std::string& variant) {
  AddTestPlugin(dir_, subdir, name, settings, variant);
}

void CoreProcess::AddLibrary(const fs::path& library, const std::string& name,
                             const std::string& subdir) {
  fs::copy_file(library, dir_ / subdir / name, fs::copy_options::overwrite_existing);
}

void CoreProcess::WriteFile(const std::string& relative, const std::string& content) {
  const fs::path path = dir_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void CoreProcess::Start(const StartOptions& options) {
  int pair[2] = {-1, -1};
  // Close-on-exec keeps the test's end out of the core; a copy held there would keep the core from
  // seeing the parent close.
  if (options.parent &&
      socketpair(AF_UNIX, options.parentSocketType | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  int master = -1, slave = -1;
  if (options.terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }

  std::vector<std::string> argv;
  if (!options.standInParent.empty()) {
    argv = Split(CORE_EMULATOR, '|');
    argv.push_back(STAND_IN_PARENT);
    for (const auto& arg : options.standInParent) argv.push_back(arg);
    argv.insert(argv.end(), {"--dir", dir_.string(), "--"});
  }
  const std::vector<std::string> emulator = Split(CORE_EMULATOR, '|');
  for (const auto& part : emulator) argv.push_back(part);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.push_back(*variable);
  }
  // Under an emulator the variables become its -E options, which must stand before the program,
  // hence ahead of the wrapper and the core.
  for (const auto& variable : options.environment) {
    if (emulator.empty()) {
      environment.push_back(variable);
    } else {
      argv.insert(argv.end(), {"-E", variable});
    }
  }
  argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
  argv.push_back((dir_ / "core").string());
  for (const auto& arg : options.args) argv.push_back(arg);

  const int childPipe = options.parentDescriptor;
  // The core learns its descriptor from this argument; a test that gives arguments of its own gets
  // no number added.
  if (options.parent && options.args.empty()) argv.push_back(std::to_string(childPipe));
  // Without this reset, a second Start would look as if it had already ended, since Running trusts
  // a stored status.
  lastSignal_ = 0;
  exitStatus_ = -1;

  const std::string errPath = (dir_ / "stderr.txt").string();
  // What an earlier start left must not be read as this one's.
  std::error_code ignored;
  fs::remove(errPath, ignored);
  fs::remove(dir_ / "console.txt", ignored);
  child::Options spawn;
  spawn.dir = dir_;
  spawn.argv = std::move(argv);
  spawn.environment = std::move(environment);
  spawn.stderrPath = errPath;
  if (options.terminal) spawn.stdoutFd = slave;
  if (options.parent) {
    spawn.passFd = pair[1];
    spawn.passAs = childPipe;
  }
  spawn.closedStdin = options.closedStdin;
  pid_ = child::Start(spawn);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (options.parent) {
    close(pair[1]);
    parentFd_ = pair[0];
  }
  if (options.terminal) {
    // The reader's loop ends only when no process holds the slave side. A copy left open here
    // would block the join in Wait forever.
    close(slave);
    terminalFd_ = master;
    const fs::path consolePath = dir_ / "console.txt";
    // The thread works on copies of the descriptor and path, and closes the master itself.
    // Flushing after each read lets WaitForConsole see output while the core still runs.
    terminalReader_ = std::thread([master, consolePath] {
      std::ofstream out(consolePath, std::ios::binary);
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
          out.write(buffer, n);
          out.flush();
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;  // EIO once the last writer has gone
        }
      }
      close(master);
    });
  }
}

// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would kill the
// test. A partial send also counts as failure.
bool CoreProcess::SendToCore(const std::string& bytes) {
  return send(parentFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Joins the fields with single NUL bytes and none at the end: {"a", "b"} makes three bytes. The
// separator is built by count because the literal "\0" would convert to an empty string.
bool CoreProcess::Identify(const std::vector<std::string>& fields) {
  std::string payload;
  for (size_t i = 0; i < fields.size(); ++i) payload += (i ? std::string(1, '\0') : "") + fields[i];
  return SendToCore(Packet(0, 7, payload));
}

void CoreProcess::CloseParent() {
  if (parentFd_ >= 0) close(parentFd_);
  // Forgetting the number keeps the destructor from closing it again, when it may belong to
  // another file.
  parentFd_ = -1;
}

// The timeout covers only the wait for the first packet; after each one, 100 ms of silence ends
// the collection. A closed peer or an error ends it too, and what came before is still returned.
std::vector<std::string> CoreProcess::ReceiveFromCore(std::chrono::milliseconds timeout) {
  std::vector<std::string> packets;
  std::vector<char> buffer(1 << 17);
  pollfd ready{parentFd_, POLLIN, 0};
  for (int wait = static_cast<int>(timeout.count()); poll(&ready, 1, wait) == 1; wait = 100) {
    const ssize_t n = recv(parentFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    packets.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return packets;
}

void CoreProcess::Signal(int signal) {
  // kill with 0 or a negative pid would reach a whole group of processes, so nothing is sent
  // before a successful Start.
  if (pid_ > 0) kill(pid_, signal);
  lastSignal_ = signal;
}

// Reaps the process as a side effect when it has ended. The stored status then answers later
// calls, as a second waitpid would fail.
bool CoreProcess::Running() {
  if (pid_ <= 0 || exitStatus_ != -1) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exitStatus_ = status;
    return false;
  }
  return done == 0;
}

// Returns the exit code, or 128 plus the signal number: 143 for a death by SIGTERM (15). On
// timeout it kills the process and returns -1. The reader is joined before returning, so
// console.txt is complete by then.
int CoreProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
#ifdef CORE_TSAN
  // The thread sanitizer's runtime defers signals and, rarely, loses one
  // that arrives while a thread is being created (seen with a plain
  // sigaction handler and one thread, with GCC's and clang's runtimes
  // alike). Under it, a signal the core has not answered within a few
  // seconds is sent again; the other builds send every signal once. A
  // second stop signal has no effect on the core.
  auto resend = std::chrono::steady_clock::now() + 3s;
#endif
  while (Running()) {
#ifdef CORE_TSAN
    if (lastSignal_ != 0 && std::chrono::steady_clock::now() > resend) {
      kill(pid_, lastSignal_);
      resend = std::chrono::steady_clock::now() + 3s;
    }
#endif
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &exitStatus_, 0);
      if (terminalReader_.joinable()) terminalReader_.join();
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (terminalReader_.joinable()) terminalReader_.join();
  // Reached when nothing was started or waitpid failed.
  if (exitStatus_ == -1) return -1;
  if (WIFEXITED(exitStatus_)) return WEXITSTATUS(exitStatus_);
  if (WIFSIGNALED(exitStatus_)) return 128 + WTERMSIG(exitStatus_);
  return -1;
}

bool CoreProcess::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return child::PollUntil(done, timeout, 5ms);
}

bool CoreProcess::WaitForJournal(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return ReadFile("journal.txt").find(needle) != std::string::npos; },
                   timeout);
}

bool CoreProcess::WaitForConsole(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Console().find(needle) != std::string::npos; }, timeout);
}

// Reads the journal anew on each call, so it can be polled while the core writes. The first two
// words become plugin and what; the full text stays for Get.
std::vector<JournalLine> CoreProcess::Journal() const {
  std::vector<JournalLine> lines;
  for (const auto& text : JournalLines(dir_)) {
    JournalLine line;
    line.text = text;
    std::istringstream words(text);
    words >> line.plugin >> line.what;
    lines.push_back(line);
  }
  return lines;
}

// An empty plugin name matches every plugin; the journal's order is kept.
std::vector<JournalLine> CoreProcess::Journal(const std::string& what,
                                              const std::string& plugin) const {
  std::vector<JournalLine> matching;
  for (auto& line : Journal()) {
    if (line.what == what && (plugin.empty() || line.plugin == plugin)) matching.push_back(line);
  }
  return matching;
}

std::string CoreProcess::Stderr() const { return ReadFile("stderr.txt"); }

std::string CoreProcess::Console() const { return ReadFile("console.txt"); }

std::string CoreProcess::ReadFile(const std::string& relative) const {
  return Slurp(dir_ / relative);
}

// Gives the first match, so that tests can compare positions. Check for -1 before comparing: it is
// smaller than any real index.
int IndexOf(const std::vector<JournalLine>& lines, const std::string& what,
            const std::string& plugin) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].what == what && (plugin.empty() || lines[i].plugin == plugin)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace coretest
