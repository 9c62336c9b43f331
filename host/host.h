// Plugin host: discovery and load order, loading and opening, the threads lent
// to plugins, closing and unloading, and the shutdown's separately loaded log
// plugin.
//
// Threads: everything here runs on the main thread, except LibraryUsers,
// which request threads use, and the loader seam, which tests steer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin_api/dvr_plugin.h"

class dvrcore;

// The dynamic loader, behind a seam that tests can steer (count or fail
// calls). Defaults: dlopen(RTLD_NOW), dlsym, dlclose, dlerror.
struct DynamicLoader {
  void* (*open)(const char* path);
  void* (*symbol)(void* handle, const char* name);
  int (*close)(void* handle);
  const char* (*error)();
};
DynamicLoader& Loader();

// Threads of the core's making that run inside a library without being
// joined (request threads). The library is not closed before they are out.
class LibraryUsers {
 public:
  void Enter();
  void Leave();
  // Blocks until no such thread is inside the library.
  void WaitIdle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int inside_ = 0;  // guarded by mutex_
};

// One plugin of the table. Movable, not copyable; never destroyed while a
// thread of it is joinable.
struct PLUGININFO {
  void* handle = nullptr;
  DvrEntryPoint Load = nullptr;
  DvrEntryPoint Unload = nullptr;
  DvrEntryPoint Open = nullptr;
  DvrEntryPoint Close = nullptr;
  DvrEntryPoint Read = nullptr;
  DvrEntryPoint Write = nullptr;
  DvrEntryPoint Seek = nullptr;
  DvrEntryPoint IOCTL = nullptr;
  std::thread worker;
  std::thread reader;
  _LoadParmsOut loadOut{};  // the Load reply as the plugin left it
  std::string fileName;
  int32_t openCode = 0;
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;
  // Shared with request threads so that it outlives moves of the record.
  std::shared_ptr<LibraryUsers> users = std::make_shared<LibraryUsers>();

  uint32_t ID() const { return loadOut.ID; }
};

// An i32 result and a copy of the output record of one entry-point call.
template <typename Out>
struct CallResult {
  int result;
  Out out;
};

// A library loaded outside the table (the shutdown's side log plugin).
class PluginInfo {
 public:
  // The single-library load. A null `handle` afterwards means nothing is
  // loaded. `core` is used only for Now.
  PluginInfo(const std::string& path, DvrEventCallback eventCallback, dvrcore& core);
  ~PluginInfo();
  PluginInfo(const PluginInfo&) = delete;
  PluginInfo& operator=(const PluginInfo&) = delete;

  CallResult<_OpenParmsOut> Open(int32_t mode);
  CallResult<_CloseParmsOut> Close();
  CallResult<_UnloadParmsOut> Unload();
  // Hands one log line straight to Write; nothing when Write is not known.
  void Log(int32_t level, const std::string& text);
  void ProvideWorkerThread();
  void StartAsyncReader();

  // Entry points, in this class's order (Read last); null when not known.
  void* handle = nullptr;
  DvrEntryPoint entryLoad = nullptr;
  DvrEntryPoint entryUnload = nullptr;
  DvrEntryPoint entryOpen = nullptr;
  DvrEntryPoint entryClose = nullptr;
  DvrEntryPoint entryWrite = nullptr;
  DvrEntryPoint entrySeek = nullptr;
  DvrEntryPoint entryIOCTL = nullptr;
  DvrEntryPoint entryRead = nullptr;
  std::thread worker;
  std::thread reader;
  _LoadParmsOut loadOut{};
  std::string fileName;
  int32_t loadCode = 100;
  int32_t openCode = 0;
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;

 private:
  void Release();
  dvrcore& core_;
};

// The stub event callback of the side log plugin: result 0, nothing else.
extern "C" int stubEventCallback(_EventParmsIn* in, _EventParmsOut* out) noexcept;

// Appends every regular file (links followed) of `directory` whose extension
// is exactly `extension` to `list`. Never fails; logs nothing.
void FindPlugins(const std::filesystem::path& directory, const std::string& extension,
                 std::vector<std::filesystem::path>& list);
// Marker paths ("Korvel") first, then path order by unsigned bytes.
void SortLoadOrder(std::vector<std::filesystem::path>& list);

// Loads the plugins beside exePath into core.plugins. True if any loaded.
bool LoadPlugins(dvrcore& core);
// Calls Open (mode 0) of every table plugin, timed.
void OpenPlugins(dvrcore& core);
// Starts the reader thread of every table plugin that serves reads.
void StartAsyncReaders(dvrcore& core);
// Closes, joins, unloads and erases the first plugin with ID 0x00080000.
void RemoveEarlyPlugin(dvrcore& core);
// Sorts the table into the closing order and closes every plugin.
bool ClosePlugins(dvrcore& core, PluginInfo& side);
// Joins, unloads and closes every plugin; empties the table.
bool UnloadPlugins(dvrcore& core, PluginInfo& side);
