// The core's own log call, for every room: provider 0x80000000 through the
// event entry point that the core object registers when it is built, so that
// a room logs without knowing the core object.
//
// Threads: any thread. The entry is set once, by the core object's
// constructor on the main thread, before any other thread of the core runs.
#pragma once

#include <cstdint>

#include "log/log.h"
#include "plugin_api/dvr_plugin.h"

inline constexpr uint32_t kCoreProviderID = DVR_ID_CORE;

// The entry the core's own lines go through; null (CORE_LOG does nothing)
// until the core object registers its forwarder.
DvrEventCallback CoreLogEntry();
void SetCoreLogEntry(DvrEventCallback entry);

#define CORE_LOG(level, ...) LogMessage(kCoreProviderID, CoreLogEntry(), (level), __VA_ARGS__)
