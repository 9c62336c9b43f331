// The monitor tick: memory limit, video throttling and clock changes.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"
#include "monitor/throttling.h"

class TiXmlDocument;

namespace monitor {

// The monitor of one core process: the tick on monitorTimer, the throttling
// state it decides, and its own state between ticks.
//
// Owns monitorTimer (on the given io), monitorState, throttled and
// throttledSince. Borrows, for its whole life: the io_context; the clock,
// from which the tick takes both its steady and its wall readings; the
// throttling switch (written by the configuration load on the main thread
// before the I/O thread starts, read by the tick); and the sender of the
// memory status document, which the tick calls on the I/O thread.
//
// Threads: Arm once on the main thread (Start); Tick and Stop on the I/O
// thread; Throttled and BuildStatus on any thread (throttled is atomic, the
// clock says what it allows). monitorState and throttledSince are the I/O
// thread's alone; no lock is taken.
class MemoryMonitor {
 public:
  MemoryMonitor(boost::asio::io_context& io, Clock& clock, const bool& throttlingEnabled,
                std::function<void()> sendMemoryStatus);
  MemoryMonitor(const MemoryMonitor&) = delete;
  MemoryMonitor& operator=(const MemoryMonitor&) = delete;

  // The first wait on monitorTimer, at the expiry the constructor set (its
  // time plus 100 ms, saturating), with Tick as the handler.
  void Arm();
  // Handler of monitorTimer, every 100 ms. A cancelled wait ends without
  // re-arming, and so does every tick after Stop. On the first tick: the
  // memory limit (190 MiB, logged at level 0) and, with throttling enabled,
  // a memory status document. Every tick: a change of the system time of
  // more than a second (the wall clock moved otherwise than the steady clock
  // since the last tick; a late tick is no change) is logged at level 50.
  // With throttling enabled, once per wall-clock second: the resident size
  // decides `throttled` (the "low" and "ok" lines and a status document when
  // it begins and after 60 s at or below the limit), and once a minute the
  // use is logged at level 25.
  void Tick(const boost::system::error_code& error);
  // Ends the tick sequence: a tick whose wait has already completed does not
  // re-arm either, and a pending wait is cancelled.
  void Stop();

  // What the event path reads to turn media frames away.
  const std::atomic<bool>& Throttled() const { return throttled; }
  // The memory status document of this moment: `throttled` and the wall
  // clock's second.
  void BuildStatus(TiXmlDocument& document);

  boost::asio::steady_timer monitorTimer;
  MonitorState monitorState;                // I/O thread only
  std::atomic<bool> throttled{false};       // written by the tick; read by any thread
  int64_t throttledSince = kNotThrottling;  // I/O thread only

 private:
  void ThrottleDecision(bool overLimit);

  Clock& clock_;
  const bool& throttlingEnabled_;
  std::function<void()> sendMemoryStatus_;
};

}  // namespace monitor

// The resident size from /proc/self/statm in bytes; 0 when it cannot be
// read.
size_t ResidentBytes();

// The platform readings of the tick besides the clocks, behind a seam that
// tests steer (a given resident size). Defaults: the file read and
// sysconf's page size. Replace it only while the tick does not run.
struct MonitorPlatform {
  // The whole text of a file (/proc/self/statm); false when it cannot be
  // opened.
  bool (*readFile)(const char* path, std::string& text);
  long (*pageSize)();
};
MonitorPlatform& Monitor();
