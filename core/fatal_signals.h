// The report of a fatal signal: when SIGSEGV, SIGBUS, SIGILL, SIGFPE or
// SIGABRT ends the core, one line names the signal, the faulting address and
// the plugin whose code was running (PluginCodeRanges), on standard error as
// a console line and to the system log at the critical level. The signal
// then takes the action it had before: the process ends as it would have
// without the report (exit status, core dump, a sanitizer's own report).
//
// Everything the handler does is async-signal-safe: it formats into buffers
// on the alternate signal stack and writes with write(2) and a datagram to
// the system log's socket; no allocation, no stdio, no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/code_ranges.h"

// Main thread, before the first plugin is loaded and before other threads
// exist. Installs the handler for the five signals, running on an alternate
// signal stack of the calling thread (one already set, as a sanitizer's, is
// kept, as for AlternateSignalStack), so that a stack overflow of that thread
// is reported too; threads started later run it on their own stack unless
// they hold an AlternateSignalStack. Takes the program name and the
// local time offset for the syslog line now. A second call does nothing.
void InstallFatalSignalReport();

// An alternate signal stack for the calling thread while the object lives,
// so that the report runs also when this thread's stack overflows: for the
// threads that run inside a plugin (worker and reader threads). A thread
// that has one already (a sanitizer's) keeps it. Costs one mapping of 64 KiB.
class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  void* memory_ = nullptr;  // null: the thread's stack is not ours
  size_t bytes_ = 0;
};

// Where the syslog datagram goes: "/dev/log" unless a test names a socket of
// its own. Call before InstallFatalSignalReport, on the main thread; a path
// longer than a socket address holds is refused (false).
bool SetFatalReportSocket(const char* path);

// What the handler knows of one signal.
struct FatalSignal {
  int signal;
  int code;           // si_code: > 0 the kernel's (a fault), <= 0 sent by a process
  uintptr_t address;  // si_addr
  pid_t sender;       // si_pid, for a signal sent by a process
  uintptr_t pc;       // the program counter when it came; 0 unknown
  // The plugin whose code holds pc; null when none does.
  const CodeRangeTable::Found* plugin;
  // When pc is in no plugin: the first word on the stack, from the stack
  // pointer up, that points into a plugin's code (most often the return
  // address into the plugin that called the C library or the core), and
  // that word; null when none is found.
  const CodeRangeTable::Found* caller = nullptr;
  uintptr_t callerAddress = 0;
};

// The text of the report, NUL-terminated, cut to `room` - 1 characters:
//   "fatal signal SIGSEGV (address 0x0) in plugin crasher.so at
//    crasher.so+0x1139: the core stops"
//   "fatal signal SIGABRT (sent by process 77) outside the plugins' code (pc
//    0xb6e01234), last plugin code on the stack: crasher.so+0x2a4: the core
//    stops"
// Returns the length written.
size_t FormatFatalLine(char* out, size_t room, const FatalSignal& what);

// The console line of `text` at `utcSeconds`: "hh:mm:ss core   <text>\n".
size_t FormatFatalConsoleLine(char* out, size_t room, int64_t utcSeconds, const char* text);

// The syslog datagram: "<10>Mmm dd hh:mm:ss <ident>[<pid>]: <text>" (user
// facility, critical), with the time of day at `localSeconds` (seconds since
// the epoch, already moved to local time).
size_t FormatFatalSyslogLine(char* out, size_t room, int64_t localSeconds, const char* ident,
                             pid_t pid, const char* text);

// The end of the mapping that holds `address`, read from the text of
// /proc/self/maps on `mapsFd` with a buffer of its own; 0 when no line holds
// it or the text cannot be read. Async-signal-safe.
uintptr_t MappingEnd(int mapsFd, uintptr_t address);

// The program counter of a signal's machine context (ucontext_t), 0 on a
// machine this does not know.
uintptr_t ProgramCounter(const void* ucontext);
// Its stack pointer, 0 likewise.
uintptr_t StackPointer(const void* ucontext);
