// The dispatch loop: delivers queued events to the plugins in load order.
// Time (the report interval, the timing of Write calls) is read through the
// router's clock, the core's steady clock.
//
// Cost per event, the frame path: the queue is drained in batches
// (EventQueue::TakeBatch); the receivers of a kind of event are found once
// (RouteCache); the payload is held for the core and every receiver under
// one lock of the held-buffer table and given back under one more; the
// core's level-0 threshold is read once per event.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "events/events.h"
#include "log/core_log.h"
#include "log/grouping.h"
#include "plugin_api/dvr_records.h"

namespace {

constexpr int64_t kReportIntervalNs = 60'000'000'000;
constexpr int64_t kSlowWriteNs = 5'999'999;

enum class Delivery { kConfiguration, kWrite };

struct Receiver {
  const PLUGININFO* plugin;
  Delivery how;
};

// A configuration event for a plugin other than its sender: IOCTL code 2.
// Returns the plugin's keep.
uint32_t DeliverConfiguration(const _EventParmsIn& event, const PLUGININFO& plugin) {
  _IoctlParmsIn in;
  DVR_INIT_RECORD(in, 1);
  in.code = DVR_IOCTL_CONFIG;
  in.blockSize = DVR_IOCTL_BLOCK_SIZE_DATA;
  in.blockVersion = 1;
  in.length = event.len;
  in.data = event.data;
  _IoctlParmsOut out;
  DVR_INIT_RECORD(out, 1);
  out.code = DVR_IOCTL_CONFIG;
  out.resultSize = 8;
  out.resultVersion = 1;
  const int result = DvrCallEntry(plugin.IOCTL, &in, &out);
  if (result != 0 || out.error != 0) {
    CORE_LOG(0, "plugin %s update config returned %d error %d", plugin.fileName.c_str(), result,
             out.error);
  }
  return out.keep;
}

// Write of one event to one plugin, timed when `timed`. Returns its keep.
uint32_t DeliverWrite(Clock& clock, const _EventParmsIn& event, const _WriteParmsIn& record,
                      const PLUGININFO& plugin, bool timed) {
  _WriteParmsIn in = record;
  _WriteParmsOut out;
  DVR_INIT_RECORD(out, 1);
  const int64_t begin = timed ? clock.SteadyNs() : 0;
  const int result = DvrCallEntry(plugin.Write, &in, &out);
  const int64_t elapsed = timed ? clock.SteadyNs() - begin : 0;
  if (result != 0 || out.error != 0) {
    CORE_LOG(0, "plugin %s write returned %d error %d", plugin.fileName.c_str(), result, out.error);
  }
  if (timed && elapsed > kSlowWriteNs) {
    CORE_LOG(0, "core write took %lldms, providerID %x, eventType: %d, len: %s -> %s",
             static_cast<long long>(elapsed / 1'000'000), event.providerID,
             static_cast<int>(event.eventType),
             FormatGrouped(static_cast<int32_t>(event.len)).c_str(), plugin.fileName.c_str());
  }
  return out.keep;
}

// Who gets one event: its receivers in load order, and the holders of its
// payload (the core, then the receivers).
struct Route {
  std::vector<Receiver> receivers;
  std::vector<uint32_t> holders;
  bool writes = false;  // some receiver gets the event through Write
};

// Fills `route` for `event` from the table.
void FindReceivers(const std::vector<PLUGININFO>& plugins, const _EventParmsIn& event,
                   Route& route) {
  const bool configuration = (event.eventType & DVR_EVENT_CONFIG) != 0;
  route.receivers.clear();
  route.holders.clear();
  route.holders.push_back(kCoreProviderID);
  route.writes = false;
  for (const PLUGININFO& plugin : plugins) {
    if (configuration && plugin.ID() != event.providerID) {
      route.receivers.push_back({&plugin, Delivery::kConfiguration});
    } else if (plugin.loadOut.acceptsWrites &&
               DeliveryMatches(plugin.loadOut.eventMasks, event.eventType, event.flags)) {
      route.receivers.push_back({&plugin, Delivery::kWrite});
      route.writes = true;
    } else {
      continue;
    }
    route.holders.push_back(plugin.ID());
  }
}

// The routes of the last few kinds of event (type and flags): every event
// but a configuration event, whose route leaves out its sender, goes to the
// same plugins whoever sends it, and the table does not change while the
// loop runs. A camera's frame so finds its route without a walk over every
// plugin's record, which a loop woken for each frame would read from memory
// again each time.
class RouteCache {
 public:
  // The entries never move: a route found stays where it is until its
  // entry is replaced.
  explicit RouteCache(const std::vector<PLUGININFO>& plugins) : plugins_(plugins) {
    entries_.reserve(kEntries);
  }

  const Route& Find(const _EventParmsIn& event) {
    if ((event.eventType & DVR_EVENT_CONFIG) != 0) {
      FindReceivers(plugins_, event, configuration_);
      return configuration_;
    }
    for (const Entry& entry : entries_) {
      if (entry.eventType == event.eventType && entry.flags == event.flags) return entry.route;
    }
    Entry* entry = nullptr;
    if (entries_.size() < kEntries) {
      entry = &entries_.emplace_back();
    } else {
      entry = &entries_[next_];
      next_ = (next_ + 1) % kEntries;
    }
    entry->eventType = event.eventType;
    entry->flags = event.flags;
    FindReceivers(plugins_, event, entry->route);
    return entry->route;
  }

 private:
  struct Entry {
    uint32_t eventType = 0;
    uint32_t flags = 0;
    Route route;
  };
  static constexpr size_t kEntries = 8;
  const std::vector<PLUGININFO>& plugins_;
  std::vector<Entry> entries_;
  size_t next_ = 0;      // the entry a new kind replaces once all are taken
  Route configuration_;  // the last configuration event's
};

// Whether the core's own lines of `level` pass its threshold, read from the
// table the event path answers level queries from.
bool CoreLevelEnabled(const LogLevelTable& logLevels, int level) {
  return LevelAllows(LevelThreshold(logLevels, kCoreProviderID), level);
}

// Hands the event to its receivers, in load order, and gives back the holds
// of the core and of every receiver that did not keep the payload.
void Deliver(const events::EventRouter::Parts& parts, const _EventParmsIn& event,
             const Route& route, std::vector<uint32_t>& releases) {
  const bool writes = route.writes;
  if ((event.eventType & DVR_EVENT_CONFIG) != 0 && event.data != nullptr && event.len != 0) {
    parts.upstream.UpdateConfiguration(
        std::string(static_cast<const char*>(event.data), event.len));
  }

  // Plain log messages are never timed.
  const bool timed =
      writes && event.eventType != DVR_EVENT_LOG && CoreLevelEnabled(parts.logLevels, 0);
  _WriteParmsIn record;
  if (writes) {
    DVR_INIT_RECORD(record, 1);
    std::memcpy(&record.len, &event.len, sizeof event - offsetof(_EventParmsIn, len));
  }

  releases.clear();
  for (const Receiver& receiver : route.receivers) {
    const uint32_t keep = receiver.how == Delivery::kConfiguration
                              ? DeliverConfiguration(event, *receiver.plugin)
                              : DeliverWrite(parts.clock, event, record, *receiver.plugin, timed);
    if (keep == 0) releases.push_back(receiver.plugin->ID());
  }
  releases.push_back(kCoreProviderID);
  parts.leakTable.releaseBuffer(event.data, releases.data(), releases.size());
}

// The two status lines, from the counts of the event path.
void WriteStatusReport(const events::EventRouter::Parts& parts, size_t entriesLeft,
                       uint32_t eventCount) {
  if (!CoreLevelEnabled(parts.logLevels, 25)) return;
  StatusCounts counts;
  counts.entriesLeft = entriesLeft;
  counts.droppedVideo = parts.droppedVideoFrames.load();
  counts.droppedAudio = parts.droppedAudioFrames.load();
  counts.events = eventCount;
  counts.blocks = parts.leakTable.blockCount();
  counts.bytes = parts.leakTable.byteCount();
  CORE_LOG(25, "%s", QueueStatusText(counts).c_str());
  CORE_LOG(25, "%s", TopHoldersText(parts.leakTable.HolderHistogram()).c_str());
}

}  // namespace

namespace events {

void EventRouter::RunDispatchLoop() {
  const Parts& parts = parts_;
  const std::vector<PLUGININFO>& plugins = parts.plugins.MainThread();
  std::vector<_EventParmsIn> batch;  // taken from eventQueue, delivered from here in order
  size_t next = 0;
  RouteCache routes(plugins);
  // The holders whose hold is given back after a delivery: kept across
  // events so that it does not allocate once the table's size has been seen.
  std::vector<uint32_t> releases;
  int64_t lastReport = parts.clock.SteadyNs();
  uint32_t eventCount = 0;
  for (;;) {
    if (next == batch.size()) {
      if (!parts.eventQueue.TakeBatch(batch)) return;  // stop requested and drained
      next = 0;
    }
    const _EventParmsIn& event = batch[next++];
    ++eventCount;
    const Route& route = routes.Find(event);
    const uint32_t* holders = route.holders.data();
    const size_t receivers = route.holders.size() - 1;

    const int64_t now = parts.clock.SteadyNs();
    if (now - lastReport < kReportIntervalNs) {
      // The frame path: one hold for the core and every receiver.
      parts.leakTable.holdBuffer(event.data, event.len, holders, receivers + 1);
    } else {
      // The report sees the core's hold of this event, not yet the receivers'.
      parts.leakTable.holdBuffer(event.data, event.len, holders, 1);
      lastReport = now;
      WriteStatusReport(parts, parts.eventQueue.Size() + (batch.size() - next), eventCount);
      eventCount = 0;
      parts.droppedVideoFrames.store(0);
      parts.droppedAudioFrames.store(0);
      parts.leakTable.holdBuffer(event.data, event.len, holders + 1, receivers);
    }

    Deliver(parts, event, route, releases);
  }
}

}  // namespace events
