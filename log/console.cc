/*
 * Sends a log line to up to two places: syslog for level 100, and one formatted line when the
 * descriptor is a terminal. The default sink reaches syslog through a replaceable function pointer
 * that is looked up again on each call, so a swap also affects sinks already built.
 */
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"

namespace {

// ANSI foreground colour (30 + n) of each band, level / 25.
constexpr int kBandColour[] = {5, 2, 3, 1, 1};

void SyslogCritical(const char* text) { syslog(LOG_CRIT, "%s", text); }
void SyslogThroughSeam(const char* text) { SystemLog()(text); }
int64_t WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

void PrintConsoleLine(FILE* out, bool coloured, int level, int hours, int minutes, int seconds,
                      const char* name, const char* text) {
  if (coloured && level >= 0 && level <= 100) {
    // level / 25 picks the colour: 0 to 24 give index 0, 60 gives 2 and only 100 gives 4, so the
    // range check keeps the index inside the table.
    std::fprintf(out, "\x1b[3%dm%02d:%02d:%02d\x1b[36m %-6.6s\x1b[0m %s\n", kBandColour[level / 25],
                 hours, minutes, seconds, name, text);
  } else {
    std::fprintf(out, "%02d:%02d:%02d %-6.6s %s\n", hours, minutes, seconds, name, text);
  }
}

ConsoleSink::SyslogFn& SystemLog() {
  static ConsoleSink::SyslogFn systemLog = SyslogCritical;
  return systemLog;
}

ConsoleSink::ConsoleSink()
    : ConsoleSink(stdout, STDOUT_FILENO, SyslogThroughSeam, WallClockSeconds) {}

ConsoleSink::ConsoleSink(FILE* out, int fd, SyslogFn syslogFn, WallClockFn clock)
    : out_(out), fd_(fd), syslog_(syslogFn), clock_(clock) {}

void ConsoleSink::Write(const char* name, bool coloured, bool background, int level,
                        const char* text) {
  if (text == nullptr) return;
  std::call_once(terminalOnce_, [this] { terminal_ = isatty(fd_) == 1; });
  // Comes before the terminal check, so level 100 reaches syslog even in the background or with
  // output redirected.
  if (level == 100) syslog_(text);
  if (!terminal_ || background) return;

  const time_t now = static_cast<time_t>(clock_());
  tm utc{};
  gmtime_r(&now, &utc);
  PrintConsoleLine(out_, coloured, level, utc.tm_hour, utc.tm_min, utc.tm_sec,
                   name != nullptr ? name : "?", text);
}
