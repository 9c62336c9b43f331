// The eight entry points of a plugin library, as every holder of a library
// keeps them: a record of the table (PLUGININFO), a library loaded outside it
// (PluginInfo) and tools/plugin-info. Plain values; any thread.
#pragma once

#include "plugin_api/dvr_plugin.h"

namespace host {

// Null where the library does not export the entry point.
struct EntryPoints {
  DvrEntryPoint Load = nullptr;
  DvrEntryPoint Unload = nullptr;
  DvrEntryPoint Open = nullptr;
  DvrEntryPoint Close = nullptr;
  DvrEntryPoint Read = nullptr;
  DvrEntryPoint Write = nullptr;
  DvrEntryPoint Seek = nullptr;
  DvrEntryPoint IOCTL = nullptr;
};

// The exported name of each entry point, in the order above (the order in
// which a table plugin's are looked up).
struct EntryPointName {
  const char* name;
  DvrEntryPoint EntryPoints::*member;
};
inline constexpr int kEntryPointCount = 8;
inline constexpr EntryPointName kEntryPointNames[kEntryPointCount] = {
    {"Load", &EntryPoints::Load}, {"Unload", &EntryPoints::Unload},
    {"Open", &EntryPoints::Open}, {"Close", &EntryPoints::Close},
    {"Read", &EntryPoints::Read}, {"Write", &EntryPoints::Write},
    {"Seek", &EntryPoints::Seek}, {"IOCTL", &EntryPoints::IOCTL}};

}  // namespace host
