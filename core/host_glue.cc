/*
 * Each function picks out the core members the host works on and returns the host's answer
 * unchanged; no state is kept here.
 */
#include "core/host_glue.h"

#include <filesystem>

#include "core/dvrcore.h"

bool LoadPlugins(dvrcore& core) {
  // An exePath of /opt/dvr/core gives /opt/dvr; a bare file name gives an empty path.
  return host::LoadPlugins({core.plugins, std::filesystem::path(core.exePath).parent_path(),
                            core.providerNames, core.loadErrors, core.logLevels,
                            core.defaultLogLevels, core.clock, &core, CoreEventForwarder});
}

void OpenPlugins(dvrcore& core) { host::OpenPlugins(core.plugins, core.clock); }

void StartAsyncReaders(dvrcore& core) { host::StartAsyncReaders(core.plugins); }

void RemoveEarlyPlugin(dvrcore& core) { host::RemoveEarlyPlugin(core.plugins); }

bool ClosePlugins(dvrcore& core, PluginInfo& side) {
  return host::ClosePlugins(core.plugins, side);
}

bool UnloadPlugins(dvrcore& core, PluginInfo& side) {
  return host::UnloadPlugins(core.plugins, side);
}
