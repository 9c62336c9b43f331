// The plugin host run over the core object's members: the table, the
// executable's directory, the provider names, loadErrors, the two level
// tables, the core's clock, and the core object and its event forwarder for
// _LoadParmsIn. The same operations and threads as in host/host.h.
#pragma once

#include "host/host.h"

class dvrcore;

bool LoadPlugins(dvrcore& core);
void OpenPlugins(dvrcore& core);
void StartAsyncReaders(dvrcore& core);
void RemoveEarlyPlugin(dvrcore& core);
bool ClosePlugins(dvrcore& core, PluginInfo& side);
bool UnloadPlugins(dvrcore& core, PluginInfo& side);
