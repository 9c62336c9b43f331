// The dispatch loop: delivers queued events to the plugins in load order.
// Time (the report interval, the timing of Write calls) is read through the
// router's clock, the core's steady clock.
//
// Cost per event, the frame path: the queue is drained in batches
// (EventQueue::TakeBatch); the payload is held for the core and every
// receiver under one lock of the held-buffer table and given back under one
// more; the core's level-0 threshold is read once per event.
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

// Per-event scratch of the loop, kept across events so that it does not
// allocate once the table's size has been seen.
struct Scratch {
  std::vector<Receiver> receivers;
  std::vector<uint32_t> holders;
  std::vector<uint32_t> releases;
  bool writes = false;  // some receiver gets the event through Write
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

// Finds the event's receivers; scratch.holders is the core, then them. The
// table does not change while the loop runs.
void FindReceivers(const std::vector<PLUGININFO>& plugins, const _EventParmsIn& event,
                   Scratch& scratch) {
  const bool configuration = (event.eventType & DVR_EVENT_CONFIG) != 0;
  scratch.receivers.clear();
  scratch.holders.clear();
  scratch.holders.push_back(kCoreProviderID);
  scratch.writes = false;
  for (const PLUGININFO& plugin : plugins) {
    if (configuration && plugin.ID() != event.providerID) {
      scratch.receivers.push_back({&plugin, Delivery::kConfiguration});
    } else if (plugin.loadOut.acceptsWrites &&
               DeliveryMatches(plugin.loadOut.eventMasks, event.eventType, event.flags)) {
      scratch.receivers.push_back({&plugin, Delivery::kWrite});
      scratch.writes = true;
    } else {
      continue;
    }
    scratch.holders.push_back(plugin.ID());
  }
}

// Whether the core's own lines of `level` pass its threshold, read from the
// table the event path answers level queries from.
bool CoreLevelEnabled(const LogLevelTable& logLevels, int level) {
  return LevelAllows(LevelThreshold(logLevels, kCoreProviderID), level);
}

// Hands the event to its receivers, in load order, and gives back the holds
// of the core and of every receiver that did not keep the payload.
void Deliver(const events::EventRouter::Parts& parts, const _EventParmsIn& event,
             Scratch& scratch) {
  const bool writes = scratch.writes;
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

  scratch.releases.clear();
  for (const Receiver& receiver : scratch.receivers) {
    const uint32_t keep = receiver.how == Delivery::kConfiguration
                              ? DeliverConfiguration(event, *receiver.plugin)
                              : DeliverWrite(parts.clock, event, record, *receiver.plugin, timed);
    if (keep == 0) scratch.releases.push_back(receiver.plugin->ID());
  }
  scratch.releases.push_back(kCoreProviderID);
  parts.leakTable.releaseBuffer(event.data, scratch.releases.data(), scratch.releases.size());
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
  Scratch scratch;
  int64_t lastReport = parts.clock.SteadyNs();
  uint32_t eventCount = 0;
  for (;;) {
    if (next == batch.size()) {
      if (!parts.eventQueue.TakeBatch(batch)) return;  // stop requested and drained
      next = 0;
    }
    const _EventParmsIn& event = batch[next++];
    ++eventCount;
    FindReceivers(plugins, event, scratch);
    const uint32_t* holders = scratch.holders.data();
    const size_t receivers = scratch.holders.size() - 1;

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

    Deliver(parts, event, scratch);
  }
}

}  // namespace events
