// plugin-info's look at one plugin library: loads it on its own the way the
// host loads a plugin of its table (calling Open only to feed it events),
// records every event it sends, takes it down in the host's order and says
// what the host will make of it, with warnings about common mistakes.
//
// Threads: Inspect runs on the calling thread and lends the plugin one worker
// thread when it asks for one, as the host does. The event callback may be
// called from any thread, the plugin's own included; what it records, and the
// fed payloads it holds, are guarded by mutexes of their own (inspection.cc).
// Everything else here is plain code over values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/entry_points.h"
#include "host/rules.h"
#include "plugin_api/dvr_plugin.h"

namespace plugininfo {

// One event the plugin sent through its eventCallback.
struct SentEvent {
  bool duringLoad = false;  // sent while Load ran
  uint32_t recordSize = 0;  // _EventParmsIn.size as the plugin set it
  uint32_t eventType = 0;
  uint32_t flags = 0;
  uint32_t providerID = 0;
  uint32_t requestID = 0;
  uint32_t len = 0;
  bool hasData = false;
  int32_t logLevel = 0;
  uint8_t keyFrame = 0;
  // Log messages: the text within len, up to its first NUL, and whether a
  // NUL was found within len.
  std::string text;
  bool nulWithinLen = false;
  // The out-record as the plugin handed it over, before the answer.
  uint32_t outSize = 0;
  uint32_t outVersion = 0;
  int32_t outResult = 0;

  bool LevelQuery() const;
  bool LogMessage() const;
  bool VideoFrame() const;
};

// Synthetic events to hand to the plugin's Write after Open.
struct Feed {
  uint32_t eventType = 0;
  uint32_t flags = 0;
  uint32_t count = 0;
  uint32_t size = 1024;  // payload bytes of each event; 0: no payload
};

// The providerID of the fed events: an ID no plugin of the test has, so
// that they read as coming from another plugin.
constexpr uint32_t kFeedProvider = 0x00FE0000u;

// What came of a feed.
struct FeedResult {
  Feed request;
  int openResult = 0;
  // Why the delivery rule hands no such event to the plugin through Write;
  // empty when the events were delivered.
  std::string notDelivered;
  uint32_t delivered = 0;  // Write calls
  uint32_t kept = 0;       // of them, with keep set
  uint32_t released = 0;   // release events that ended the plugin's hold on a fed payload
  // Release events for payloads the plugin did not hold (released twice,
  // or never fed); the host ignores them.
  uint32_t strayReleases = 0;
  // Write calls that returned non-zero or set error, and the first of them.
  uint32_t writeFailures = 0;
  int firstFailureResult = 0, firstFailureError = 0;
  // Fed payloads the plugin still held once Close had returned and its
  // worker thread had ended.
  uint32_t heldAfterClose = 0;
  uint64_t heldBytesAfterClose = 0;
};

struct Inspection {
  std::string path;      // as given
  std::string fileName;  // without directory
  bool opened = false;   // the dynamic loader opened it
  // What the library exports (values of a library that may be closed by
  // now: compare them with null only). The report lists them in the order
  // of host::kEntryPointNames.
  host::EntryPoints exports;
  bool loadCalled = false;
  int loadResult = 0;
  _LoadParmsOut reply{};
  // Why the host turns the library away (the host's own rules), if it does.
  std::optional<host::Rejection> rejection;
  // The take-down of an accepted library.
  int closeResult = 0, closeError = 0;
  bool workerStarted = false;
  bool workerReturned = true;              // false: IOCTL code 1 outlived the wait after Close
  bool workerReturnedBeforeClose = false;  // IOCTL code 1 had returned when Close was called
  bool unloaded = false;
  int unloadResult = 0, unloadError = 0;
  bool libraryClosed = false;
  // Every event sent from Load until the library was closed: the first
  // kKeptEvents of them, and how many there were in all.
  static constexpr size_t kKeptEvents = 100;
  std::vector<SentEvent> events;
  size_t eventCount = 0;
  // With a feed of an accepted library.
  std::optional<FeedResult> feed;

  bool Accepted() const { return opened && loadCalled && !rejection; }
  // Load succeeded, so the reply says what the plugin wants.
  bool ReplyValid() const { return loadCalled && loadResult == 0 && reply.error == 0; }
};

struct Timing {
  // How long an accepted library runs (its worker thread and threads of its
  // own) between Load and Close.
  std::chrono::milliseconds runFor{300};
  // How long IOCTL code 1 may take to return after Close.
  std::chrono::milliseconds workerWait{10000};
};

// Loads the library at `path` as the host loads a table plugin
// (host::OpenAndLoad): the host's checks of who else could change the file
// and its directories (the directory above as the executable's when the
// library lies in a directory named "plugins" or "protected-plugins"; a
// refused library is not opened), dlopen (RTLD_NOW) through the host's loader seam, the
// eight symbols, Load with a recording event callback (level queries answered -1, every other event
// 0, a packet for the parent freed), then the host's rejection checks with only the core's
// 0x80000000 taken. An accepted library gets its worker thread (IOCTL code 1) if it asks for one,
// runs for `runFor`, then gets Close, the join of the worker, Unload and dlclose (never for
// 0x00470000), as at the host's shutdown. With a `feed`, Open (mode 0) comes after the worker's
// start and then the fed events, one Write each as the dispatch loop makes it (a fresh payload
// per event, held while the plugin keeps it and freed at its release event; the first of media
// frames a key frame), before the `runFor` wait. A worker still inside IOCTL `workerWait` after
// Close is left running and the library stays loaded: the caller must then end the process without
// running static destructors (std::_Exit).
Inspection Inspect(const std::string& path, const Timing& timing,
                   const std::optional<Feed>& feed = std::nullopt);

// The report: one "name: value" line each, the sent events indented.
std::string Report(const Inspection& inspection);

// What the delivery rule and the read-request rule make of an event of class
// `eventType` with `flags` for this plugin: two lines.
std::string EventVerdict(const Inspection& inspection, uint32_t eventType, uint32_t flags);

// Common mistakes, one line each ("warning: ..."), without duplicates.
std::vector<std::string> Warnings(const Inspection& inspection);

// Why --verify fails: the host rejects the library, an entry point its
// flags ask for is missing, its worker did not return after Close, or it
// still held fed payloads after Close; when `strict`, any warning too.
std::vector<std::string> VerifyFailures(const Inspection& inspection, bool strict = false);

}  // namespace plugininfo
