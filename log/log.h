// Logging: the per-provider threshold tables, the log call and the console /
// syslog sink.
//
// Threads: every function here may be called from any thread without a lock.
// The tables are arrays of atomic bytes (sequentially consistent); the sink
// takes no lock of its own and prints each line with one formatted write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "plugin_api/dvr_plugin.h"

// Thresholds per level index (providerID >> 16) & 0xFFF, indexes 0..254.
// -1 (0xFF) means "no threshold set".
using LogLevelTable = std::array<std::atomic<int8_t>, DVR_LEVEL_TABLE_SIZE>;

// Entry 0 (the core) = 25, every other entry -1.
void InitLevelTable(LogLevelTable& table);

// The threshold of `providerID`: the table entry of its level index. A
// provider whose index is 255 or more has no entry and no threshold (-1).
int LevelThreshold(const LogLevelTable& table, uint32_t providerID);

// Whether a line of `level` passes `threshold`: no threshold (negative) or
// `level` reaches it.
inline bool LevelAllows(int threshold, int level) { return threshold < 0 || level >= threshold; }

// Sends a level query for `providerID` through `entry` and answers its result.
int QueryLogLevel(uint32_t providerID, DvrEventCallback entry);

// True if the threshold of `providerID` is negative or `level` reaches it.
bool LogLevelEnabled(uint32_t providerID, DvrEventCallback entry, int level);

// The log call. Does nothing when `entry` is null; returns 0 without
// formatting when the level is below the provider's threshold; returns a
// non-positive formatting result unchanged; otherwise formats into 512 bytes
// (longer texts are cut to 511 characters), sends the message event through
// `entry` and returns what it returns.
int LogMessage(uint32_t providerID, DvrEventCallback entry, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Prints one console line to `out` with a single formatted write. Coloured
// (time in the level band's colour, name in cyan) when `coloured` and
// 0 <= level <= 100; plain otherwise. `name` is padded or cut to 6.
void PrintConsoleLine(FILE* out, bool coloured, int level, int hours, int minutes, int seconds,
                      const char* name, const char* text);

// The console / syslog sink of the core's log lines.
class ConsoleSink {
 public:
  using SyslogFn = void (*)(const char* text);  // writes at LOG_CRIT with "%s"
  using WallClockFn = int64_t (*)();            // seconds since the epoch

  // Defaults: standard output, the system log, the system clock.
  ConsoleSink();
  ConsoleSink(FILE* out, int fd, SyslogFn syslog, WallClockFn clock);

  // Level 100 goes to syslog. When `fd` is a terminal (tested once, at the
  // first call) and not `background`, prints one line in UTC with the
  // provider's name (null: the provider has none, "?"). Holds no lock of
  // its caller's: the caller reads the name first.
  void Write(const char* name, bool coloured, bool background, int level, const char* text);

 private:
  FILE* const out_;
  const int fd_;
  const SyslogFn syslog_;
  const WallClockFn clock_;
  std::once_flag terminalOnce_;
  bool terminal_ = false;  // written once under terminalOnce_
};

// The system-log call of the default sink: syslog at LOG_CRIT with "%s". A
// seam for tests (a system log that blocks); replace it only while nothing
// logs, and put the old one back.
ConsoleSink::SyslogFn& SystemLog();
