// The process-level test fixture: runs the real `core` executable in a fresh
// run directory, optionally with a parent on a SOCK_SEQPACKET socketpair and a
// pseudo-terminal as standard output, and collects what it and the test
// plugins left behind. Every wait is bounded.
//
// Under a cross build the core is started through the same emulator that
// runs the tests (CORE_EMULATOR).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/packets.h"

namespace coretest {

using namespace std::chrono_literals;

// One line of journal.txt: "<fileName> <what> key=value ...".
struct JournalLine {
  std::string plugin;
  std::string what;
  std::string text;  // the whole line
  // The value of key=, or "" when absent.
  std::string Get(const std::string& key) const;
};

struct StartOptions {
  bool parent = false;    // give the core one end of a socketpair as its pipe
  bool terminal = false;  // standard output on a pseudo-terminal
  // Arguments after argv[0]; with `parent`, the pipe number is appended
  // unless `args` is non-empty.
  std::vector<std::string> args{};
  // The child's descriptor number for its end of the socketpair.
  int parentDescriptor = 7;
  // The socketpair's type; a parent link must be SOCK_SEQPACKET.
  int parentSocketType = SOCK_SEQPACKET;
  // Start the core with standard input closed instead of on /dev/null.
  bool closedStdin = false;
  // Start the core under tools/parent's stand-in parent with these options
  // (its --dir and the core command are added) instead of as this
  // process's child; the exit code is then the parent's, which is the
  // core's. `parent` is ignored.
  std::vector<std::string> standInParent{};
  // A command the core runs under, with its options (a memory checker):
  // placed just before the core's path, after the emulator of a cross build.
  std::vector<std::string> wrapper{};
  // Variables added to the core's environment ("NAME=value"); under an
  // emulator they are given to the emulated core alone (qemu's -E).
  std::vector<std::string> environment{};
};

// The console lines that end the core's start and begin its stop, with its
// version: "successfully started core version <version>" and
// "stopping core version <version>...".
std::string StartedLine();
std::string StoppingLine();

class CoreProcess {
 public:
  // Makes a fresh run directory with a copy of core and empty plugins/ and
  // protected-plugins/ directories.
  CoreProcess();
  // Kills a core that is still running and removes the run directory.
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Copies a test plugin variant ("testplugin", "testplugin_loadonly",
  // "testplugin_noload") into `subdir` ("plugins" or "protected-plugins")
  // as `name`, and writes its settings (see tests/plugins/test_plugin.cc).
  void AddPlugin(const std::string& name, const std::string& settings = "",
                 const std::string& subdir = "plugins", const std::string& variant = "testplugin");
  // Copies any library file into `subdir` as `name` (an example plugin, a
  // library built out of tree).
  void AddLibrary(const std::filesystem::path& library, const std::string& name,
                  const std::string& subdir = "plugins");
  // Writes a file relative to the run directory, creating directories.
  void WriteFile(const std::string& relative, const std::string& content);

  // Starts the core. Once Wait has returned it may be started again in the
  // same run directory.
  void Start(const StartOptions& options = {});
  pid_t pid() const { return pid_; }
  // The test's end of the socketpair (-1 without a parent).
  int parentFd() const { return parentFd_; }
  // Sends `bytes` as one seq-packet send on the parent's end; false when
  // the send failed.
  bool SendToCore(const std::string& bytes);
  // The identification packet (type 7) with these NUL-separated fields.
  bool Identify(const std::vector<std::string>& fields);
  // Closes the parent's end: the core sees the link go.
  void CloseParent();
  // The packets waiting on the parent's end, each whole; waits at most
  // `timeout` for the first.
  std::vector<std::string> ReceiveFromCore(std::chrono::milliseconds timeout);
  void Signal(int signal);
  // Waits for the exit; on timeout kills the core and returns -1. Otherwise
  // the exit code, or 128 + signal number when a signal ended it.
  int Wait(std::chrono::milliseconds timeout = 20s);
  bool Running();

  // Polls until `done` is true or the timeout passes; returns `done()`.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
  // Waits until some journal line contains `needle`.
  bool WaitForJournal(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  // Waits until the console (terminal) output contains `needle`.
  bool WaitForConsole(const std::string& needle, std::chrono::milliseconds timeout = 10s);

  std::vector<JournalLine> Journal() const;
  // Journal lines whose `what` is `what` (and plugin `plugin`, if given).
  std::vector<JournalLine> Journal(const std::string& what, const std::string& plugin = "") const;
  std::string Stderr() const;
  std::string Console() const;  // what reached the terminal, "" without one
  std::string ReadFile(const std::string& relative) const;

 private:
  ScratchDirectory scratch_{"core-run-", ScratchDirectory::Keep::onRequest};
  std::filesystem::path dir_ = scratch_.path();
  pid_t pid_ = -1;
  int lastSignal_ = 0;  // the signal Signal sent last, 0 for none
  int exitStatus_ = -1;
  int parentFd_ = -1;
  int terminalFd_ = -1;
  std::thread terminalReader_;
};

// Index of the first journal line matching `what` and `plugin` in `lines`,
// or -1.
int IndexOf(const std::vector<JournalLine>& lines, const std::string& what,
            const std::string& plugin = "");

}  // namespace coretest
