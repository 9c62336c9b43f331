// The report of a fatal signal: its line, the console and syslog frames
// around it, the table of plugin code it looks the program counter up in,
// and the handler itself in a child process that crashes inside a plugin.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/fatal_signals.h"
#include "host/plugin_calls.h"
#include "plugin_api/dvr_records.h"
#include "tests/support/files.h"

namespace {

std::string Line(const FatalSignal& what) {
  char out[256];
  const size_t length = FormatFatalLine(out, sizeof out, what);
  EXPECT_EQ(length, std::strlen(out));
  return out;
}

CodeRangeTable::Found Plugin(const char* name, uintptr_t base) {
  CodeRangeTable::Found found{};
  std::strncpy(found.name, name, sizeof found.name - 1);
  found.base = base;
  return found;
}

TEST(FatalSignalLine, NamesTheSignalTheAddressOrSenderAndWhereThePcWas) {
  const CodeRangeTable::Found crasher = Plugin("crasher.so", 0x7f000000);
  const struct {
    FatalSignal what;
    const char* line;
  } cases[] = {
      {{SIGSEGV, SEGV_MAPERR, 0, 0, 0x7f001139, &crasher},
       "fatal signal SIGSEGV (address 0x0) in plugin crasher.so at crasher.so+0x1139: the core "
       "stops"},
      {{SIGBUS, BUS_ADRERR, 0xdeadbeef, 0, 0x7f000010, &crasher},
       "fatal signal SIGBUS (address 0xdeadbeef) in plugin crasher.so at crasher.so+0x10: the "
       "core stops"},
      {{SIGFPE, FPE_INTDIV, 0x401000, 0, 0x401000, nullptr},
       "fatal signal SIGFPE (address 0x401000) outside the plugins' code (pc 0x401000): the core "
       "stops"},
      // Sent by a process (abort() sends it to its own thread): no address.
      {{SIGABRT, SI_TKILL, 0x1234, 77, 0xb6e01234, nullptr},
       "fatal signal SIGABRT (sent by process 77) outside the plugins' code (pc 0xb6e01234): the "
       "core stops"},
      // The C library's abort(), called by a plugin: its return address.
      {{SIGABRT, SI_TKILL, 0, 77, 0xb6e01234, nullptr, &crasher, 0x7f0002a4},
       "fatal signal SIGABRT (sent by process 77) outside the plugins' code (pc 0xb6e01234), last "
       "plugin code on the stack: crasher.so+0x2a4: the core stops"},
      {{SIGILL, SI_USER, 0, 9, 0, nullptr},
       "fatal signal SIGILL (sent by process 9) outside the plugins' code: the core stops"},
      {{SIGTRAP, TRAP_BRKPT, 0x10, 0, 0, nullptr},
       "fatal signal number 5 (address 0x10) outside the plugins' code: the core stops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Line(c.what), c.line);
  }
}

TEST(FatalSignalLine, IsCutToItsBufferAndStaysTerminated) {
  const FatalSignal what{SIGSEGV, SEGV_MAPERR, 0, 0, 0, nullptr};
  char out[20];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(FormatFatalLine(out, sizeof out, what), 19u);
  EXPECT_STREQ(out, "fatal signal SIGSEG");
}

TEST(FatalSignalLine, ConsoleAndSyslogFramesCarryTheTimeTheNameAndThePid) {
  const struct {
    int64_t seconds;
    const char* console;
    const char* syslog;
  } cases[] = {
      {1797679683, "11:28:03 core   text\n", "<10>Dec 19 11:28:03 core[42]: text"},
      {0, "00:00:00 core   text\n", "<10>Jan  1 00:00:00 core[42]: text"},
      {951782400, "00:00:00 core   text\n", "<10>Feb 29 00:00:00 core[42]: text"},   // 2000
      {4107542399, "23:59:59 core   text\n", "<10>Feb 28 23:59:59 core[42]: text"},  // 2100
      {-1, "23:59:59 core   text\n", "<10>Dec 31 23:59:59 core[42]: text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    char out[128];
    EXPECT_EQ(FormatFatalConsoleLine(out, sizeof out, c.seconds, "text"), std::strlen(c.console));
    EXPECT_STREQ(out, c.console);
    EXPECT_EQ(FormatFatalSyslogLine(out, sizeof out, c.seconds, "core", 42, "text"),
              std::strlen(c.syslog));
    EXPECT_STREQ(out, c.syslog);
  }
}

// A file of the text of /proc/self/maps, open for reading.
class MapsText {
 public:
  MapsText(const std::filesystem::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    fd_ = open(path.c_str(), O_RDONLY);
  }
  ~MapsText() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

TEST(FatalSignalStack, TheStacksMappingEndsWhereItsLineInTheMapsSays) {
  coretest::ScratchDirectory dir("maps-");
  // A line longer than the reader's buffer comes before the stack's.
  const std::string longPath(3000, 'p');
  // Short lines first, so that lines straddle the reader's reads.
  std::string filler;
  for (int i = 0; i < 40; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%08x-%08x r--p 00000000 00:00 0\n", 0x10000 + i * 0x1000,
                  0x11000 + i * 0x1000);
    filler += line;
  }
  const std::string maps = filler +
                           "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/core\n"
                           "7f00a000-7f00b000 rw-p 00000000 00:00 0 /" +
                           longPath +
                           "\n"
                           "7ffc8000-7ffe9000 rw-p 00000000 00:00 0 [stack]\n"
                           "ffffe000-fffff000 r-xp 00000000 00:00 0 [vectors]";  // no newline
  const struct {
    uintptr_t address;
    uintptr_t end;
  } cases[] = {{0x10005, 0x11000},       {0x10000 + 29 * 0x1000, 0x11000 + 29 * 0x1000},
               {0x00400000, 0x00452000}, {0x00451fff, 0x00452000},
               {0x00452000, 0},          {0x7f00a800, 0x7f00b000},
               {0x7ffd0000, 0x7ffe9000}, {0x3fffff, 0},
               {0xffffe010, 0xfffff000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    MapsText text(dir.path() / "maps", maps);
    EXPECT_EQ(MappingEnd(text.fd(), c.address), c.end);
  }
  EXPECT_EQ(MappingEnd(-1, 0x00400000), 0u);
}

TEST(CodeRangeTable, FindsTheLibraryHoldingAnAddressUntilItsLastHolderRemovesIt) {
  CodeRangeTable table;
  int a = 0, b = 0;
  const CodeRange rangesA[] = {{0x1000, 0x2000}, {0x5000, 0x5100}};
  const CodeRange rangesB[] = {{0x2000, 0x3000}};
  ASSERT_TRUE(table.Add(&a, "a.so", 0x800, rangesA, 2));
  ASSERT_TRUE(table.Add(&b, "b.so", 0x2000, rangesB, 1));
  const struct {
    uintptr_t address;
    const char* name;  // null: none
  } lookups[] = {{0xfff, nullptr}, {0x1000, "a.so"},  {0x1fff, "a.so"}, {0x2000, "b.so"},
                 {0x2fff, "b.so"}, {0x3000, nullptr}, {0x50ff, "a.so"}, {0x5100, nullptr}};
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.address);
    CodeRangeTable::Found found{};
    ASSERT_EQ(table.Find(l.address, found), l.name != nullptr);
    if (l.name != nullptr) {
      EXPECT_STREQ(found.name, l.name);
    }
  }
  CodeRangeTable::Found found{};
  ASSERT_TRUE(table.Find(0x1234, found));
  EXPECT_EQ(found.base, 0x800u);

  // Handed out twice: the entry stays until both holders are gone.
  ASSERT_TRUE(table.Add(&a, "a.so", 0x800, rangesA, 2));
  table.Remove(&a);
  EXPECT_TRUE(table.Find(0x1234, found));
  table.Remove(&a);
  EXPECT_FALSE(table.Find(0x1234, found));
  EXPECT_TRUE(table.Find(0x2345, found));
  table.Remove(&a);  // not recorded any more: no effect
  EXPECT_TRUE(table.Find(0x2345, found));
}

TEST(CodeRangeTable, RefusesWhatItCannotHoldAndCutsLongNames) {
  CodeRangeTable table;
  const CodeRange range[] = {{0x1000, 0x2000}};
  int key = 0;
  EXPECT_FALSE(table.Add(&key, "none.so", 0, range, 0));
  EXPECT_FALSE(table.Add(nullptr, "null.so", 0, range, 1));
  CodeRangeTable::Found found{};
  EXPECT_FALSE(table.Find(0x1000, found));

  const std::string longName(200, 'n');
  ASSERT_TRUE(table.Add(&key, longName.c_str(), 0, range, 1));
  ASSERT_TRUE(table.Find(0x1000, found));
  EXPECT_EQ(std::string(found.name), longName.substr(0, CodeRangeTable::kNameRoom - 1));
  table.Remove(&key);

  static char keys[CodeRangeTable::kLibraries + 1];
  for (int i = 0; i < CodeRangeTable::kLibraries; ++i) {
    const CodeRange own[] = {{0x10000u * (i + 1), 0x10000u * (i + 1) + 0x100}};
    ASSERT_TRUE(table.Add(&keys[i], "x.so", 0, own, 1)) << i;
  }
  EXPECT_FALSE(table.Add(&keys[CodeRangeTable::kLibraries], "full.so", 0, range, 1));
  EXPECT_FALSE(table.Find(0x1000, found));
  table.Remove(&keys[7]);  // a freed entry is used again
  EXPECT_TRUE(table.Add(&keys[CodeRangeTable::kLibraries], "late.so", 0, range, 1));
  ASSERT_TRUE(table.Find(0x1000, found));
  EXPECT_STREQ(found.name, "late.so");
}

// Loads the test plugin through the host's one library load, as the core
// does, into `dir` under `name`.
host::LoadedLibrary LoadTestPlugin(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& settings) {
  const auto path = coretest::AddTestPlugin(dir, "plugins", name, settings);
  return host::OpenAndLoad({.path = path.string(),
                            .required = host::Required::kLoad,
                            .core = nullptr,
                            .eventCallback = stubEventCallback,
                            .clock = SystemClock()});
}

TEST(PluginCodeRanges, ALoadedPluginsCodeIsItsOwnUntilItsLibraryIsClosed) {
  coretest::ScratchDirectory dir("code-ranges-");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  host::LoadedLibrary loaded = LoadTestPlugin(dir.path(), "Ranged.so", "");
  std::filesystem::current_path(previous);
  ASSERT_EQ(loaded.stage, host::LoadedLibrary::kLoadCalled);

  const auto write = reinterpret_cast<uintptr_t>(loaded.entries.Write);
  CodeRangeTable::Found found{};
  ASSERT_TRUE(PluginCodeRanges().Find(write, found));
  EXPECT_STREQ(found.name, "Ranged.so");
  EXPECT_LT(found.base, write);
  // The core's own code is no plugin's.
  EXPECT_FALSE(PluginCodeRanges().Find(reinterpret_cast<uintptr_t>(&FormatFatalLine), found));

  Loader().close(loaded.handle);
  EXPECT_FALSE(PluginCodeRanges().Find(write, found));
}

// A datagram socket of the test's own, standing in for the system log.
class SystemLogStandIn {
 public:
  explicit SystemLogStandIn(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SystemLogStandIn() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The datagram waiting, "" when none is.
  std::string Receive() {
    char buffer[1024];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

struct ChildEnd {
  pid_t pid = -1;
  int status = 0;
  std::string stderrText;
};

// Runs `body` in a child with the report installed, its syslog datagram
// going to `systemLog` and its standard error to a pipe; waits for its end.
template <typename Body>
ChildEnd RunCrashingChild(const std::string& systemLog, Body body) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    SetFatalReportSocket(systemLog.c_str());
    InstallFatalSignalReport();
    body();
    _exit(99);  // the body was meant not to return
  }
  close(pipeFds[1]);
  ChildEnd end;
  end.pid = child;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    end.stderrText.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  waitpid(child, &end.status, 0);
  return end;
}

// Whether the child ended as the signal's own default action ends a
// process. Under a sanitizer, whose handler was there before the report's,
// that handler takes the fault over: it reports and exits in its own way.
void ExpectEndedBy(const ChildEnd& end, int signal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (WIFEXITED(end.status)) {
    EXPECT_NE(end.stderrText.find("Sanitizer"), std::string::npos) << end.stderrText;
    return;
  }
#endif
  ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status << "\n" << end.stderrText;
  EXPECT_EQ(WTERMSIG(end.status), signal);
}

// A child that loads the test plugin `name` with `action` in the scratch
// directory and calls its Write, which ends it by a fatal signal.
ChildEnd CrashInWrite(const coretest::ScratchDirectory& dir, const SystemLogStandIn& systemLog,
                      const char* name, const std::string& action) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const ChildEnd end = RunCrashingChild(systemLog.path(), [&] {
    host::LoadedLibrary loaded = LoadTestPlugin(dir.path(), name, action + "\n");
    _WriteParmsIn in;
    DVR_INIT_RECORD(in, 1);
    _WriteParmsOut out;
    DVR_INIT_RECORD(out, 1);
    DvrCallEntry(loaded.entries.Write, &in, &out);
  });
  std::filesystem::current_path(previous);
  return end;
}

TEST(FatalSignalReport, APluginCrashingInWriteIsNamedOnStandardErrorAndInTheSystemLog) {
  coretest::ScratchDirectory dir("fatal-signal-");
  SystemLogStandIn systemLog(dir.path() / "log");
  ASSERT_TRUE(systemLog.bound());
  const ChildEnd end = CrashInWrite(dir, systemLog, "crasher.so", "write crash");
  ExpectEndedBy(end, SIGSEGV);

  const std::string line =
      "fatal signal SIGSEGV (address 0x0) in plugin crasher.so at crasher.so+0x";
  EXPECT_NE(end.stderrText.find(" core   " + line), std::string::npos) << end.stderrText;
  const std::string datagram = systemLog.Receive();
  EXPECT_EQ(datagram.rfind("<10>", 0), 0u) << datagram;
  // "<10>Mmm dd hh:mm:ss " then the program's name and pid, as the C
  // library's syslog writes them.
  const std::string sender =
      std::string(program_invocation_short_name) + "[" + std::to_string(end.pid) + "]: ";
  const size_t text = datagram.find(sender);
  ASSERT_EQ(text, std::strlen("<10>Dec 19 11:28:03 ")) << datagram;
  EXPECT_EQ(datagram.substr(text + sender.size(), line.size()), line);
  EXPECT_EQ(datagram.substr(datagram.size() - std::strlen(": the core stops")), ": the core stops");
  EXPECT_EQ(systemLog.Receive(), "");  // one line, once
}

TEST(FatalSignalReport, AnAbortCalledByAPluginNamesThePluginFromTheStack) {
  coretest::ScratchDirectory dir("fatal-signal-");
  SystemLogStandIn systemLog(dir.path() / "log");
  ASSERT_TRUE(systemLog.bound());
  const ChildEnd end = CrashInWrite(dir, systemLog, "aborter.so", "write abort");
  ExpectEndedBy(end, SIGABRT);
  const std::string line = "fatal signal SIGABRT (sent by process " + std::to_string(end.pid) +
                           ") outside the plugins' code (pc 0x";
  const size_t at = end.stderrText.find(line);
  ASSERT_NE(at, std::string::npos) << end.stderrText;
  EXPECT_NE(end.stderrText.find("), last plugin code on the stack: aborter.so+0x", at),
            std::string::npos)
      << end.stderrText;
}

TEST(FatalSignalReport, ASignalSentByAProcessNamesTheSenderAndEndsAsItWould) {
  coretest::ScratchDirectory dir("fatal-signal-");
  SystemLogStandIn systemLog(dir.path() / "log");
  ASSERT_TRUE(systemLog.bound());
  const ChildEnd end = RunCrashingChild(systemLog.path(), [] { kill(getpid(), SIGBUS); });
  ExpectEndedBy(end, SIGBUS);
  const std::string line = "fatal signal SIGBUS (sent by process " + std::to_string(end.pid) +
                           ") outside the plugins' code (pc 0x";
  EXPECT_NE(end.stderrText.find(line), std::string::npos) << end.stderrText;
  EXPECT_NE(systemLog.Receive().find(line), std::string::npos);
}

}  // namespace
