// The start-up marker: records when the core has finished starting.
//
// It subscribes to the core's log messages; the core's level-25 line
// "successfully started core version ..." is the last step of its start-up,
// and the marker's Write sees it once the dispatch loop runs. Loaded last
// (its copy is named so that it sorts after every other plugin), its Load
// also marks the end of the plugin loading.
//
// Settings (bench_plugin.h): id 0x00300000.
// Result file: load_ns, open_ns, started_ns (CLOCK_MONOTONIC; 0 = not seen),
// written when the start-up line arrives and again at Unload with close_ns
// and unload_ns added.
#include <sstream>
#include <string_view>

#include "bench/plugins/bench_plugin.h"
#include "plugin_api/dvr_plugin.h"

namespace {

benchplugin::Identity identity;
int64_t loadNs = 0, openNs = 0, startedNs = 0, closeNs = 0;  // main thread only

void Report(int64_t unloadNs) {
  std::ostringstream text;
  text << "load_ns " << loadNs << "\nopen_ns " << openNs << "\nstarted_ns " << startedNs
       << "\nclose_ns " << closeNs << "\nunload_ns " << unloadNs << "\n";
  benchplugin::WriteResults(identity, text.str());
}

}  // namespace

extern "C" {

int Load(void*, void* outRecord) noexcept {
  loadNs = benchplugin::MonotonicNs();
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  identity = benchplugin::FindIdentity(reinterpret_cast<const void*>(&Load));
  const benchplugin::Settings settings(identity);
  out->ID = static_cast<uint32_t>(settings.Get("id", 0x00300000));
  out->eventMasks[6] = 0xFFFFFFFFu;  // class 0x40: log messages
  out->acceptsWrites = 1;
  return 0;
}

int Open(void*, void*) noexcept {
  openNs = benchplugin::MonotonicNs();
  return 0;
}

int Write(void* inRecord, void*) noexcept {
  auto* in = static_cast<_WriteParmsIn*>(inRecord);
  if (startedNs != 0 || in->eventType != DVR_EVENT_LOG || in->data == nullptr) return 0;
  const std::string_view text(static_cast<const char*>(in->data), in->len);
  if (text.find("successfully started") == std::string_view::npos) return 0;
  startedNs = benchplugin::MonotonicNs();
  Report(0);
  return 0;
}

int Close(void*, void*) noexcept {
  closeNs = benchplugin::MonotonicNs();
  return 0;
}

int Unload(void*, void*) noexcept {
  Report(benchplugin::MonotonicNs());
  return 0;
}

}  // extern "C"
