// Plugin host: discovery and load order, loading and opening, the threads lent
// to plugins, closing and unloading, and the shutdown's separately loaded log
// plugin.
//
// Threads: everything here runs on the main thread, except LibraryUsers,
// which request threads and the I/O thread use. Worker and reader threads run
// inside the plugin with a copy of one entry point; they never touch a record.
//
// The plugin table and its rules are host::PluginTable (plugin_table.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/code_ranges.h"
#include "core/sync.h"
#include "host/entry_points.h"
#include "host/plugin_record.h"
#include "host/plugin_table.h"
#include "log/log.h"
#include "log/provider_names.h"
#include "plugin_api/dvr_plugin.h"

// The dynamic loader, behind a seam that tests can steer (count or fail
// calls, serve libraries of their own). Defaults: dlopen(path, RTLD_NOW),
// dlsym, dlclose, dlerror. Every loader call of the host goes through it.
// The host hands `open`, `isLoaded` and `openPrivate` the /proc/self/fd path
// of the file it checked, never the file's own path. Replace it only while
// no plugin is being loaded or unloaded.
struct DynamicLoader {
  void* (*open)(const char* path);
  void* (*symbol)(void* handle, const char* name);
  int (*close)(void* handle);
  const char* (*error)();
  // Whether the library at `path` is mapped already, so that `open` would
  // hand back that same instance (dlopen with RTLD_NOLOAD).
  bool (*isLoaded)(const char* path);
  // Loads a private instance of the library at `path` (the host gives the
  // checked descriptor's /proc/self/fd path), with globals of its own: a copy
  // in an anonymous memory file (close-on-exec) named after the file, opened
  // through /proc/self/fd. Null with the reason in `why` on failure. `close`
  // ends it.
  void* (*openPrivate)(const char* path, std::string& why);
  // The executable segments of an open library, at most `room` of them,
  // and its load bias in `base`; answers how many were written (0: none
  // known, as for a handle that is not the loader's).
  int (*codeRanges)(void* handle, CodeRange* ranges, int room, uintptr_t& base);
};
DynamicLoader& Loader();

// An i32 result (DVR_ENTRY_MISSING / DVR_ENTRY_REQUIRED_MISSING when no call
// was made) and a copy of the output record of one entry-point call.
template <typename Out>
struct CallResult {
  int result;
  Out out;
};

// A library loaded outside the table (the shutdown's side log plugin). Main
// thread only.
class PluginInfo {
 public:
  // What Open answers, without a call, when the library is open already.
  static constexpr int32_t kAlreadyOpened = -100;

  // The single-library load (host::OpenAndLoad): Load, Unload, IOCTL and
  // Read are required (loadCode -101 and the library released otherwise),
  // then Load with a null core and `eventCallback`, timed through `clock`. A
  // null `handle` afterwards means nothing is loaded (loadCode 100: the file
  // could not be opened, or was refused since others could change it, or
  // `exeDirectory` when given, with one level-50 line). The instance is
  // always its own: when the file is still mapped (a table plugin of the
  // same path), a private copy of the checked file is loaded instead, and if
  // that fails a level-50 warning is the only line logged. `clock` is kept
  // for Open's timing and must outlive the object.
  PluginInfo(const std::string& path, DvrEventCallback eventCallback, Clock& clock,
             const std::string& exeDirectory = {});
  // Joins threads still joinable. A library still loaded stays mapped: no
  // entry point is called and it is not closed here.
  ~PluginInfo();
  PluginInfo(const PluginInfo&) = delete;
  PluginInfo& operator=(const PluginInfo&) = delete;

  // Looks up Open, Close, Write and Seek and calls Open(mode), timed.
  // kAlreadyOpened if opened before, -101 if Open or Close is missing.
  CallResult<_OpenParmsOut> Open(int32_t mode);
  // Calls Close (-100 if not opened), then forgets Open, Close, Write, Seek.
  CallResult<_CloseParmsOut> Close();
  // Joins reader, then worker; calls Unload (-100 if not known); releases
  // the library (closed unless its ID is 0x00470000).
  CallResult<_UnloadParmsOut> Unload();
  // Hands one log line straight to Write (provider 0x80000000, class 0x40,
  // flags 2); does nothing when Write is not known. The result is dropped.
  void Log(int32_t level, const std::string& text);
  void ProvideWorkerThread();
  void StartAsyncReader();

  void* handle = nullptr;
  // Load, Unload, IOCTL and Read from the load on; Open, Close, Write and
  // Seek from Open until Close.
  host::EntryPoints entries;
  std::thread worker;
  std::thread reader;
  _LoadParmsOut loadOut{};
  std::string fileName;
  int32_t loadCode = 100;
  int32_t openCode = 0;
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;

 private:
  // Forgets all eight entry points; closes the library and nulls `handle`
  // unless the Load reply's ID is 0x00470000.
  void Release();
  Clock& clock_;
};

// The stub event callback of the side log plugin: result 0, nothing else.
extern "C" int stubEventCallback(_EventParmsIn* in, _EventParmsOut* out) noexcept;

// Appends every regular file (links followed) of `directory` whose extension
// is exactly `extension` to `list`. A missing directory, an entry whose
// status cannot be read and a failing iteration are skipped quietly.
void FindPlugins(const std::filesystem::path& directory, const std::string& extension,
                 std::vector<std::filesystem::path>& list);
// Marker paths (full text contains "Korvel") first, then path order: by
// component from the root, each compared by unsigned bytes, prefix first.
void SortLoadOrder(std::vector<std::filesystem::path>& list);

namespace host {

// What loading the table works on, given by the table's owner.
struct TableLoad {
  PluginTable& plugins;
  // The executable's directory, beside which "plugins" and
  // "protected-plugins" are looked for.
  std::filesystem::path exeDirectory;
  // The duplicate-ID test reads it; each accepted plugin's name enters it.
  ProviderNames& providerNames;
  // Library file name -> the loader's error text. Written only by loading,
  // on the main thread before the I/O thread starts; others read it only
  // after loading.
  std::map<std::string, std::string>& loadErrors;
  LogLevelTable& logLevels;
  LogLevelTable& defaultLogLevels;
  Clock& clock;  // times Load
  // _LoadParmsIn.core and .eventCallback of every table plugin.
  void* core;
  DvrEventCallback eventCallback;
};

// Main thread, before the I/O thread exists. Loads the plugins of "plugins"
// and "protected-plugins" beside exeDirectory into the table in load order,
// fills providerNames, loadErrors and the default log levels, and starts
// the worker threads asked for. A file that others than root and the core's
// own user could change, or whose directories (exeDirectory, the one it was
// found in, a link's resolved one) they could, is refused before it is
// opened. Rejections are logged. True if any loaded.
bool LoadPlugins(const TableLoad& load);
// Calls Open (mode 0) of every table plugin, timed through `clock`; records
// openCode and openTimeMs (-100 and no call when Open is missing). Logs
// nothing.
void OpenPlugins(PluginTable& plugins, Clock& clock);
// Starts the reader thread of every table plugin whose servesReads is set.
void StartAsyncReaders(PluginTable& plugins);
// Takes the first plugin with ID 0x00080000 out of the table, closes it,
// joins its threads, waits until no request thread and no packet from the
// parent (the I/O thread still runs) is inside its library, unloads it and
// closes the library. Logs nothing; no effect when there is none.
void RemoveEarlyPlugin(PluginTable& plugins);
// Sorts the table into the closing order (class-0x20 mask larger first,
// then fileName by unsigned bytes; records equal in both keys keep their
// table order) and calls every plugin's Close. Progress lines go to `side`.
bool ClosePlugins(PluginTable& plugins, PluginInfo& side);
// In table order: joins reader then worker, waits until no request thread is
// inside (the I/O thread has been joined by then), calls Unload, closes the
// library (never for 0x00470000). Progress lines go to `side`. The table is
// empty afterwards.
bool UnloadPlugins(PluginTable& plugins, PluginInfo& side);

}  // namespace host
