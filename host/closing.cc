// The shutdown of the plugin table: the early removal of ID 0x00080000, the
// closing order and Close, the take-down of every library.
#include <algorithm>
#include <numeric>
#include <utility>

#include "host/plugin_calls.h"
#include "log/core_log.h"
#include "plugin_api/dvr_records.h"

namespace {

constexpr int kClass20MaskIndex = 5;  // eventMasks index of event class 0x20
constexpr int32_t kShutdownLineLevel = 100;

int CallClose(const PLUGININFO& plugin, _CloseParmsOut& out) {
  _CloseParmsIn in;
  DVR_INIT_RECORD(in, 1);
  DVR_INIT_RECORD(out, 1);
  return DvrCallEntry(plugin.Close, &in, &out);
}

// The take-down of a table record; its library is closed when `closeLibrary`.
CallResult<_UnloadParmsOut> TakeDownRecord(
    PLUGININFO& plugin, bool closeLibrary,
    const std::function<void(const std::string&)>& progress) {
  return host::TakeDown({plugin.fileName, plugin.reader, plugin.worker, plugin.users.get(),
                         plugin.Unload, plugin.handle, closeLibrary},
                        progress);
}

// The closing order: the class-0x20 mask as unsigned, larger first; then the
// file name by unsigned bytes, a prefix first. stable_sort keeps records
// equal in both keys (one name in both directories) in table order.
bool ClosesBefore(const PLUGININFO& a, const PLUGININFO& b) {
  const uint32_t maskA = a.loadOut.eventMasks[kClass20MaskIndex];
  const uint32_t maskB = b.loadOut.eventMasks[kClass20MaskIndex];
  if (maskA != maskB) return maskA > maskB;
  return a.fileName.compare(b.fileName) < 0;
}

// Re-sorts the table into the closing order. Records are moved only by move
// construction into a new vector: worker and reader threads may still run.
void SortForClosing(host::PluginTable& plugins) { plugins.SortStable(ClosesBefore); }

}  // namespace

extern "C" int stubEventCallback(_EventParmsIn*, _EventParmsOut* out) noexcept {
  if (out != nullptr) out->result = 0;
  return 0;
}

namespace host {

void RemoveEarlyPlugin(PluginTable& plugins) {
  const auto& records = plugins.MainThread();
  const auto found = std::find_if(records.begin(), records.end(), [](const PLUGININFO& p) {
    return p.ID() == DVR_ID_REMOVED_FIRST;
  });
  if (found == records.end()) return;
  // Once taken out, no request thread and no packet from the parent can
  // enter its library.
  PLUGININFO plugin = plugins.TakeOut(static_cast<size_t>(found - records.begin()));

  _CloseParmsOut closeOut;
  CallClose(plugin, closeOut);
  // Nothing is logged, and the library is closed whatever its ID.
  TakeDownRecord(plugin, true, {});
}

bool ClosePlugins(PluginTable& plugins, PluginInfo& side) {
  if (plugins.MainThread().empty()) return true;
  SortForClosing(plugins);
  for (const PLUGININFO& plugin : plugins.MainThread()) {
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

bool UnloadPlugins(PluginTable& plugins, PluginInfo& side) {
  const auto sideLine = [&side](const std::string& line) { side.Log(kShutdownLineLevel, line); };
  // Each record leaves the table before its turn, so no request thread can
  // start in it any more; the ones still to come stay reachable meanwhile.
  while (!plugins.MainThread().empty()) {
    PLUGININFO plugin = plugins.TakeOut(0);
    const auto unloaded = TakeDownRecord(plugin, plugin.ID() != DVR_ID_NEVER_CLOSED, sideLine);
    if (unloaded.result != 0 || unloaded.out.error != 0) {
      CORE_LOG(0, "plugin %s unload returned %d error %d", plugin.fileName.c_str(), unloaded.result,
               unloaded.out.error);
    }
  }
  return true;
}

}  // namespace host
