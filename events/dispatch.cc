// The dispatch loop: delivers queued events to the plugins in load order.
// Time (the report interval, the timing of Write calls) is read through
// dvrcore::Now, the steady clock.
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstring>
#include <string>

#include "config/config.h"
#include "core/dvrcore.h"

namespace {

constexpr int64_t kReportIntervalNs = 60'000'000'000;
constexpr int64_t kSlowWriteNs = 5'999'999;

void FillWrite(const _EventParmsIn& event, _WriteParmsIn& in, _WriteParmsOut& out) {
  std::memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  std::memcpy(&in.len, &event.len, sizeof event - offsetof(_EventParmsIn, len));
  out = _WriteParmsOut{sizeof out, 1, 0, 0, 0, 0};
}

// A configuration event for a plugin other than its sender: IOCTL code 2.
void DeliverConfiguration(dvrcore& core, const _EventParmsIn& event, const PLUGININFO& plugin) {
  core.leakTable.holdBuffer(event.data, event.len, plugin.ID());
  _IoctlParmsIn in{.size = sizeof(_IoctlParmsIn),
                   .version = 1,
                   .code = DVR_IOCTL_CONFIG,
                   .blockSize = DVR_IOCTL_BLOCK_SIZE_DATA,
                   .blockVersion = 1,
                   .length = event.len,
                   .data = event.data};
  _IoctlParmsOut out{.size = sizeof(_IoctlParmsOut),
                     .version = 1,
                     .code = DVR_IOCTL_CONFIG,
                     .error = 0,
                     .keep = 0,
                     .resultSize = 8,
                     .resultVersion = 1};
  const int result = plugin.IOCTL != nullptr ? plugin.IOCTL(&in, &out) : DVR_ENTRY_MISSING;
  if (result != 0 || out.error != 0) {
    CORE_LOG(0, "plugin %s update config returned %d error %d", plugin.fileName.c_str(), result,
             out.error);
  }
  if (out.keep == 0) core.leakTable.releaseBuffer(event.data, plugin.ID());
}

void DeliverWrite(dvrcore& core, const _EventParmsIn& event, const PLUGININFO& plugin) {
  _WriteParmsIn in;
  _WriteParmsOut out;
  FillWrite(event, in, out);
  core.leakTable.holdBuffer(event.data, event.len, plugin.ID());
  const bool timed =
      event.eventType != DVR_EVENT_LOG && LogLevelEnabled(kCoreProviderID, CoreEventForwarder, 0);
  const int64_t begin = timed ? core.Now() : 0;
  const int result = plugin.Write != nullptr ? plugin.Write(&in, &out) : DVR_ENTRY_MISSING;
  const int64_t elapsed = timed ? core.Now() - begin : 0;
  if (result != 0 || out.error != 0) {
    CORE_LOG(0, "plugin %s write returned %d error %d", plugin.fileName.c_str(), result, out.error);
  }
  if (timed && elapsed > kSlowWriteNs) {
    CORE_LOG(0, "core write took %lldms, providerID %x, eventType: %d, len: %s -> %s",
             static_cast<long long>(elapsed / 1'000'000), event.providerID,
             static_cast<int>(event.eventType),
             FormatGrouped(static_cast<int32_t>(event.len)).c_str(), plugin.fileName.c_str());
  }
  if (out.keep == 0) core.leakTable.releaseBuffer(event.data, plugin.ID());
}

}  // namespace

void RunDispatchLoop(dvrcore& core) {
  std::unique_lock<std::mutex> lock(core.coreMutex);
  int64_t lastReport = core.Now();
  uint32_t eventCount = 0;
  for (;;) {
    core.coreCond.wait(lock,
                       [&core] { return core.stopRequested.load() || !core.eventQueue.empty(); });
    if (core.eventQueue.empty()) return;  // stop requested and drained

    const _EventParmsIn event = core.eventQueue.front();
    core.eventQueue.pop_front();
    ++eventCount;
    const size_t left = core.eventQueue.size();
    lock.unlock();

    core.leakTable.holdBuffer(event.data, event.len, kCoreProviderID);

    const int64_t now = core.Now();
    if (now - lastReport >= kReportIntervalNs) {
      lastReport = now;
      WriteStatusReport(core, left, eventCount);
      eventCount = 0;
      core.droppedVideoFrames.store(0);
      core.droppedAudioFrames.store(0);
    }

    const bool configuration = (event.eventType & DVR_EVENT_CONFIG) != 0;
    if (configuration && event.data != nullptr && event.len != 0) {
      std::string delta(static_cast<const char*>(event.data), event.len);
      boost::asio::post(
          core.io, [&core, delta = std::move(delta)] { ApplyConfigurationUpdate(core, delta); });
    }

    for (const PLUGININFO& plugin : core.plugins) {
      if (configuration && plugin.ID() != event.providerID) {
        DeliverConfiguration(core, event, plugin);
      } else if (plugin.loadOut.acceptsWrites &&
                 DeliveryMatches(plugin.loadOut.eventMasks, event.eventType, event.flags)) {
        DeliverWrite(core, event, plugin);
      }
    }

    core.leakTable.releaseBuffer(event.data, kCoreProviderID);
    lock.lock();
  }
}
