// The shutdown of the plugin table: the early removal of ID 0x00080000, the
// closing order and Close, the joins, Unload and the closing of libraries.
#include <algorithm>
#include <numeric>
#include <utility>

#include "core/dvrcore.h"
#include "host/plugin_calls.h"

namespace {

constexpr int kClass20Mask = 5;  // eventMasks index of event class 0x20
constexpr int32_t kShutdownLineLevel = 100;

// Takes the record at `index` out of the table; its request threads can no
// longer be started once this returns.
PLUGININFO TakeOut(dvrcore& core, size_t index) {
  std::lock_guard<std::mutex> table(core.pluginTableMutex);
  PLUGININFO plugin = std::move(core.plugins[index]);
  // Every record behind `index` moves one place forward by move assignment
  // onto a moved-from record, whose threads are not joinable.
  core.plugins.erase(core.plugins.begin() + static_cast<std::ptrdiff_t>(index));
  return plugin;
}

int CallClose(const PLUGININFO& plugin, _CloseParmsOut& out) {
  auto in = host::Blank<_CloseParmsIn>(1);
  out = host::Blank<_CloseParmsOut>(1);
  return host::CallEntry(plugin.Close, &in, &out);
}

int CallUnload(const PLUGININFO& plugin, _UnloadParmsOut& out) {
  auto in = host::Blank<_UnloadParmsIn>(1);
  out = host::Blank<_UnloadParmsOut>(1);
  return host::CallEntry(plugin.Unload, &in, &out);
}

// The closing order: the class-0x20 mask as unsigned, larger first; then the
// file name by unsigned bytes, a prefix first. stable_sort keeps records
// equal in both keys (one name in both directories) in table order.
bool ClosesBefore(const PLUGININFO& a, const PLUGININFO& b) {
  const uint32_t maskA = a.loadOut.eventMasks[kClass20Mask];
  const uint32_t maskB = b.loadOut.eventMasks[kClass20Mask];
  if (maskA != maskB) return maskA > maskB;
  return a.fileName.compare(b.fileName) < 0;
}

// Re-sorts the table into the closing order. Records are moved only by move
// construction into a new vector: worker and reader threads may still run.
void SortForClosing(dvrcore& core) {
  std::lock_guard<std::mutex> table(core.pluginTableMutex);
  std::vector<size_t> order(core.plugins.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&core](size_t a, size_t b) {
    return ClosesBefore(core.plugins[a], core.plugins[b]);
  });
  std::vector<PLUGININFO> sorted;
  sorted.reserve(core.plugins.size());
  for (size_t index : order) sorted.push_back(std::move(core.plugins[index]));
  core.plugins.swap(sorted);
}

}  // namespace

extern "C" int stubEventCallback(_EventParmsIn*, _EventParmsOut* out) noexcept {
  if (out != nullptr) out->result = 0;
  return 0;
}

void RemoveEarlyPlugin(dvrcore& core) {
  // Only the main thread changes the table, so it is searched without the lock.
  const auto found =
      std::find_if(core.plugins.begin(), core.plugins.end(),
                   [](const PLUGININFO& p) { return p.ID() == DVR_ID_REMOVED_FIRST; });
  if (found == core.plugins.end()) return;
  PLUGININFO plugin = TakeOut(core, static_cast<size_t>(found - core.plugins.begin()));

  _CloseParmsOut closeOut;
  CallClose(plugin, closeOut);
  if (plugin.reader.joinable()) plugin.reader.join();
  if (plugin.worker.joinable()) plugin.worker.join();
  plugin.users->WaitIdle();
  _UnloadParmsOut unloadOut;
  CallUnload(plugin, unloadOut);
  if (plugin.handle != nullptr) Loader().close(plugin.handle);
}

bool ClosePlugins(dvrcore& core, PluginInfo& side) {
  if (core.plugins.empty()) return true;
  SortForClosing(core);
  for (const PLUGININFO& plugin : core.plugins) {
    side.Log(kShutdownLineLevel, "calling close for " + plugin.fileName);
    _CloseParmsOut out;
    const int result = CallClose(plugin, out);
    if (result != 0 || out.error != 0) {
      CORE_LOG(0, "plugin %s close returned %d error %d", plugin.fileName.c_str(), result,
               out.error);
    }
  }
  return true;
}

bool UnloadPlugins(dvrcore& core, PluginInfo& side) {
  // Each record leaves the table before its turn, so no request thread can
  // start in it any more; the ones still to come stay reachable meanwhile.
  while (!core.plugins.empty()) {
    PLUGININFO plugin = TakeOut(core, 0);
    if (plugin.reader.joinable()) {
      side.Log(kShutdownLineLevel, "joining readthread for " + plugin.fileName);
      plugin.reader.join();
    }
    if (plugin.worker.joinable()) {
      side.Log(kShutdownLineLevel, "joining workerthread for " + plugin.fileName);
      plugin.worker.join();
    }
    plugin.users->WaitIdle();

    side.Log(kShutdownLineLevel, "calling Unload for " + plugin.fileName);
    _UnloadParmsOut out;
    const int result = CallUnload(plugin, out);
    if (result != 0 || out.error != 0) {
      CORE_LOG(0, "plugin %s unload returned %d error %d", plugin.fileName.c_str(), result,
               out.error);
    }
    if (plugin.ID() != DVR_ID_NEVER_CLOSED) {
      side.Log(kShutdownLineLevel, "unloading object " + plugin.fileName);
      if (plugin.handle != nullptr) Loader().close(plugin.handle);
    }
  }
  return true;
}
