#include "core/fatal_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
constexpr int kSyslogCritical = (1 << 3) | 2;  // LOG_USER | LOG_CRIT
constexpr size_t kAlternateStackBytes = 64 * 1024;
// How far up the stack the report looks for a plugin's return address.
constexpr uintptr_t kStackScanBytes = 32 * 1024;

// Set by the main thread before the handler is installed, read-only after.
struct sigaction previousActions[kSignalCount];
char socketPath[sizeof(sockaddr_un{}.sun_path)] = "/dev/log";
char ident[32] = "core";
long localOffsetSeconds = 0;
bool installed = false;

// Set by the first thread that takes a fatal signal.
std::atomic<bool> reporting{false};

// Appends to a fixed buffer, cutting what does not fit; always NUL-terminated.
class Text {
 public:
  Text(char* out, size_t room) : out_(out), room_(room) {
    if (room_ > 0) out_[0] = '\0';
  }
  Text& Put(const char* text) {
    while (*text != '\0') PutChar(*text++);
    return *this;
  }
  Text& PutChar(char c) {
    if (length_ + 1 < room_) {
      out_[length_++] = c;
      out_[length_] = '\0';
    }
    return *this;
  }
  Text& Decimal(uint64_t value, int width = 0, char pad = '0') {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) PutChar(pad);
    while (n > 0) PutChar(digits[--n]);
    return *this;
  }
  Text& Hex(uint64_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    Put("0x");
    while (n > 0) PutChar(digits[--n]);
    return *this;
  }
  size_t length() const { return length_; }

 private:
  char* out_;
  size_t room_;
  size_t length_ = 0;
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return nullptr;
}

// Hours, minutes and seconds of the day.
void TimeOfDay(Text& text, int64_t seconds) {
  int64_t day = seconds % 86400;
  if (day < 0) day += 86400;
  text.Decimal(static_cast<uint64_t>(day / 3600), 2)
      .PutChar(':')
      .Decimal(static_cast<uint64_t>(day / 60 % 60), 2)
      .PutChar(':')
      .Decimal(static_cast<uint64_t>(day % 60), 2);
}

// Month (0-11) and day of the month of a count of days since 1970-01-01
// (the proleptic Gregorian calendar).
void MonthAndDay(int64_t days, int& month, int& dayOfMonth) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;  // 0 = March
  dayOfMonth = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 2 : shifted - 10);
}

void WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t put = write(fd, bytes, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
}

// One message to the system log's socket, as the C library sends it: a
// datagram, or on a stream socket the message with its terminating NUL.
void SendToSystemLog(const char* message, size_t length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath, sizeof address.sun_path);
  const auto* peer = reinterpret_cast<const sockaddr*>(&address);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (sendto(fd, message, length, MSG_NOSIGNAL, peer, sizeof address) >= 0) {
    close(fd);
    return;
  }
  const bool streamSocket = errno == EPROTOTYPE;
  close(fd);
  if (!streamSocket) return;
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, peer, sizeof address) == 0) send(fd, message, length + 1, MSG_NOSIGNAL);
  close(fd);
}

// Parses a hexadecimal number at `text`; moves `text` past it.
uintptr_t Hexadecimal(const char*& text, const char* end) {
  uintptr_t value = 0;
  for (; text < end; ++text) {
    const char c = *text;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<uintptr_t>(digit);
  }
  return value;
}

// Whether the maps line [text, end) is a mapping that holds `address`; its
// end in `mappingEnd`.
bool LineHolds(const char* text, const char* end, uintptr_t address, uintptr_t& mappingEnd) {
  const uintptr_t start = Hexadecimal(text, end);
  if (text >= end || *text != '-') return false;
  ++text;
  mappingEnd = Hexadecimal(text, end);
  return address >= start && address < mappingEnd;
}

// The first word in [from, to) that points into a plugin's code. Reads
// words of the stack as they are, redzones of instrumented frames included.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool PluginOnStack(
    uintptr_t from, uintptr_t to, CodeRangeTable::Found& found, uintptr_t& word) {
  from = (from + sizeof(uintptr_t) - 1) & ~(uintptr_t{sizeof(uintptr_t)} - 1);
  for (uintptr_t at = from; at + sizeof(uintptr_t) <= to; at += sizeof(uintptr_t)) {
    word = *reinterpret_cast<const volatile uintptr_t*>(at);
    if (PluginCodeRanges().Find(word, found)) return true;
  }
  return false;
}

// The plugin code nearest up the stack of `context`, when the stack's
// mapping can be found (it bounds the reads).
bool PluginCaller(const void* context, CodeRangeTable::Found& found, uintptr_t& word) {
  const uintptr_t sp = StackPointer(context);
  if (sp == 0) return false;
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return false;
  uintptr_t end = MappingEnd(maps, sp);
  close(maps);
  if (end == 0) return false;
  if (end - sp > kStackScanBytes) end = sp + kStackScanBytes;
  return PluginOnStack(sp, end, found, word);
}

void Report(int signal, siginfo_t* info, void* context) {
  FatalSignal what{
      signal,       info->si_code,           reinterpret_cast<uintptr_t>(info->si_addr),
      info->si_pid, ProgramCounter(context), nullptr};
  CodeRangeTable::Found plugin;
  CodeRangeTable::Found caller;
  if (what.pc != 0 && PluginCodeRanges().Find(what.pc, plugin)) {
    what.plugin = &plugin;
  } else if (PluginCaller(context, caller, what.callerAddress)) {
    what.caller = &caller;
  }

  char line[256];
  FormatFatalLine(line, sizeof line, what);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char out[384];
  WriteAll(STDERR_FILENO, out, FormatFatalConsoleLine(out, sizeof out, now.tv_sec, line));
  SendToSystemLog(out, FormatFatalSyslogLine(out, sizeof out, now.tv_sec + localOffsetSeconds,
                                             ident, getpid(), line));
}

int IndexOf(int signal) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] == signal) return i;
  }
  return -1;
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (reporting.exchange(true)) {
    // Another thread reports and ends the process; this one waits for it.
    // (The report's own thread blocks the five while it writes.)
    for (;;) pause();
  }
  Report(signal, info, context);
  // The action the signal had before ours: the default (end, dump core), or
  // a sanitizer's handler, which reports in turn.
  sigaction(signal, &previousActions[IndexOf(signal)], nullptr);
  errno = savedErrno;
  // A fault comes again when the instruction is retried on return, now with
  // the earlier action; a signal that was sent is sent again.
  if (info->si_code <= 0) raise(signal);
}

// Sets an alternate signal stack for the calling thread unless it has one;
// answers the mapping it made (null for none) and its size.
void* SetAlternateStack(size_t& bytes) {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return nullptr;
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  bytes = kAlternateStackBytes;
  if (minimum > 0 && static_cast<size_t>(minimum) * 4 > bytes) {
    bytes = static_cast<size_t>(minimum) * 4;
  }
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = bytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, bytes);
    return nullptr;
  }
  return memory;
}

}  // namespace

bool SetFatalReportSocket(const char* path) {
  if (std::strlen(path) >= sizeof socketPath) return false;
  std::strcpy(socketPath, path);
  return true;
}

void InstallFatalSignalReport() {
  if (installed) return;
  installed = true;
  Text name(ident, sizeof ident);
  name.Put(program_invocation_short_name);
  tm local{};
  const time_t now = time(nullptr);
  if (localtime_r(&now, &local) != nullptr) localOffsetSeconds = local.tm_gmtoff;
  // The main thread's is kept for the life of the process: the handler may
  // run until the very end.
  size_t bytes = 0;
  SetAlternateStack(bytes);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault while the report is written ends the process at once
  // (a blocked fault takes the default action) instead of waiting below.
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &action, &previousActions[i]);
}

AlternateSignalStack::AlternateSignalStack() : memory_(SetAlternateStack(bytes_)) {}

AlternateSignalStack::~AlternateSignalStack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(memory_, bytes_);
}

size_t FormatFatalLine(char* out, size_t room, const FatalSignal& what) {
  Text text(out, room);
  text.Put("fatal signal ");
  if (const char* name = SignalName(what.signal)) {
    text.Put(name);
  } else {
    text.Put("number ").Decimal(static_cast<uint64_t>(what.signal));
  }
  if (what.code > 0) {
    text.Put(" (address ").Hex(what.address).Put(")");
  } else {
    text.Put(" (sent by process ").Decimal(static_cast<uint64_t>(what.sender)).Put(")");
  }
  if (what.plugin != nullptr) {
    text.Put(" in plugin ").Put(what.plugin->name).Put(" at ").Put(what.plugin->name);
    text.PutChar('+').Hex(what.pc - what.plugin->base);
  } else {
    text.Put(" outside the plugins' code");
    if (what.pc != 0) text.Put(" (pc ").Hex(what.pc).Put(")");
    if (what.caller != nullptr) {
      text.Put(", last plugin code on the stack: ").Put(what.caller->name).PutChar('+');
      text.Hex(what.callerAddress - what.caller->base);
    }
  }
  text.Put(": the core stops");
  return text.length();
}

size_t FormatFatalConsoleLine(char* out, size_t room, int64_t utcSeconds, const char* text) {
  Text line(out, room);
  TimeOfDay(line, utcSeconds);
  line.Put(" core   ").Put(text).PutChar('\n');
  return line.length();
}

size_t FormatFatalSyslogLine(char* out, size_t room, int64_t localSeconds, const char* ident,
                             pid_t pid, const char* text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = localSeconds / 86400;
  if (localSeconds % 86400 < 0) --days;
  int month = 0, day = 1;
  MonthAndDay(days, month, day);
  Text line(out, room);
  line.PutChar('<').Decimal(kSyslogCritical).PutChar('>');
  line.Put(kMonths[month]).PutChar(' ').Decimal(static_cast<uint64_t>(day), 2, ' ').PutChar(' ');
  TimeOfDay(line, localSeconds);
  line.PutChar(' ').Put(ident).PutChar('[').Decimal(static_cast<uint64_t>(pid)).Put("]: ");
  line.Put(text);
  return line.length();
}

uintptr_t MappingEnd(int mapsFd, uintptr_t address) {
  // Lines of "start-end perms ...": only the two numbers at the start of a
  // line are looked at, so a line longer than the buffer (a long path) is
  // looked at once the buffer is full and then skipped to its end.
  char buffer[1024];
  size_t held = 0;
  bool skipping = false;  // the rest of a line already looked at
  for (;;) {
    const ssize_t got = read(mapsFd, buffer + held, sizeof buffer - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 0;
    if (got == 0) {  // a last line without its newline
      uintptr_t end = 0;
      return !skipping && LineHolds(buffer, buffer + held, address, end) ? end : 0;
    }
    held += static_cast<size_t>(got);
    size_t at = 0;
    for (;;) {
      const auto* newline = static_cast<const char*>(std::memchr(buffer + at, '\n', held - at));
      if (!skipping) {
        const bool full = at == 0 && held == sizeof buffer;
        if (newline == nullptr && !full) break;  // the line's end is still to come
        uintptr_t end = 0;
        if (LineHolds(buffer + at, newline != nullptr ? newline : buffer + held, address, end)) {
          return end;
        }
      }
      if (newline == nullptr) {
        skipping = true;
        at = held;
        break;
      }
      skipping = false;
      at = static_cast<size_t>(newline - buffer) + 1;
    }
    std::memmove(buffer, buffer + at, held - at);
    held -= at;
  }
}

uintptr_t ProgramCounter(const void* ucontext) {
  if (ucontext == nullptr) return 0;
  const auto* context = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(context->uc_mcontext.pc);
#elif defined(__arm__)
  return static_cast<uintptr_t>(context->uc_mcontext.arm_pc);
#else
  (void)context;
  return 0;
#endif
}

uintptr_t StackPointer(const void* ucontext) {
  if (ucontext == nullptr) return 0;
  const auto* context = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(context->uc_mcontext.sp);
#elif defined(__arm__)
  return static_cast<uintptr_t>(context->uc_mcontext.arm_sp);
#else
  (void)context;
  return 0;
#endif
}
