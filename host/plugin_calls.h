// Helpers shared by the files of the plugin host: the millisecond timing, the
// symbol lookup, the one way to open and load a library, the thread starts
// and the one take-down sequence of a library. Records for plugin calls are filled with
// plugin_api/dvr_records.h. Not for use outside host/, except by tools/plugin-info, which loads one
// library the way the host does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "host/entry_points.h"
#include "host/host.h"
#include "plugin_api/dvr_plugin.h"

namespace host {

// Milliseconds between two readings of the steady clock (nanoseconds),
// truncated toward zero.
inline int64_t ElapsedMs(int64_t beginNs, int64_t endNs) { return (endNs - beginNs) / 1'000'000; }

// Looks up `name` through the loader seam; null when `handle` is null or the
// library does not export it.
DvrEntryPoint Symbol(void* handle, const char* name);

// Records the executable segments of the open library `handle` under the
// file-name component of `path` (the name the plugin was asked for, not the
// path the loader was given) in PluginCodeRanges, for the fatal-signal
// report. The default loader's close clears them before the library goes.
void RecordCodeRanges(void* handle, const std::string& path);

// Which entry points a library must export before its Load is called.
enum class Required {
  // A plugin of the table: all eight are looked up, in EntryPoints order;
  // only Load is required.
  kLoad,
  // A library loaded outside the table: Load, Unload, IOCTL and Read are
  // looked up, in this order, and all four are required; the others are
  // left to its Open.
  kLoadUnloadIoctlRead,
};

// How to open and load one library.
struct LibraryLoad {
  // The library's file: opened and checked (CheckedOpen), then handed to the
  // loader as /proc/self/fd/N, so that the file checked is the file loaded.
  std::string path;
  // Checked too, when not empty: the executable's directory.
  std::string exeDirectory = {};
  Required required;
  // When the file is mapped already, load a private instance of it instead
  // of getting that same instance back.
  bool ownInstance = false;
  // Called once the library is open, before its entry points are looked up.
  // May be empty.
  std::function<void()> opened = {};
  void* core;  // _LoadParmsIn.core, opaque to the plugin
  DvrEventCallback eventCallback;
  Clock& clock;  // times Load
};

// What came of it.
struct LoadedLibrary {
  enum Stage {
    kRefused,       // others could change the file: `refusal`; nothing was opened
    kNotOpened,     // the loader could not open the file
    kEntryMissing,  // a required entry point is missing; the library is closed again
    kLoadCalled,    // Load was called: `result`, `reply`, `loadTimeMs`
  };
  Stage stage = kNotOpened;
  // kRefused: which file or directory is at fault and why ("/x/plugins is
  // writable by other users").
  std::string refusal;
  // kNotOpened: the loader's error text (naming `path`, never the descriptor
  // it was loaded through), or, when `privateInstance`, why no private
  // instance could be loaded.
  std::string openError;
  bool privateInstance = false;  // the file was mapped already (ownInstance)
  // The open library (kLoadCalled); null otherwise. The caller closes it.
  void* handle = nullptr;
  // The entry points looked up (kEntryMissing: values of a library that is
  // closed already, to say what it exported).
  EntryPoints entries;
  _LoadParmsOut reply{};  // size 68, version 2, the rest as Load left it
  int result = 0;         // Load's result
  int64_t loadTimeMs = 0;
};

// The file of a library, opened for loading once nobody but root and the
// core's own user can change it or the directories it is loaded from.
struct CheckedFile {
  int fd = -1;  // O_RDONLY | O_CLOEXEC; -1 when refused or not opened
  std::string refusal;
  // As the dynamic loader words it ("PATH: cannot open shared object file:
  // ..."), when the file could not be opened or resolved.
  std::string openError;
};
// Checks, for a core running as `euid` and `egid` (OthersCanWrite): the
// executable's directory (when not empty) and the directory `path` is in, by
// path; a symbolic link `path` by its owner; the resolved file's directory
// through a descriptor, and the file itself through the descriptor it is
// opened with, from that very directory. Stops at the first fault. The
// caller owns `fd`.
CheckedFile CheckedOpen(const std::string& path, const std::string& exeDirectory, uid_t euid,
                        gid_t egid);

// "/proc/self/fd/N".
std::string DescriptorPath(int fd);
// `text` with every "/proc/self/fd/N" of that descriptor (not followed by
// another digit) replaced with `path`.
std::string NameDescriptor(std::string text, int fd, const std::string& path);
// Takes over a descriptor whose /proc/self/fd path the dynamic loader opened
// or found a library by. The loader knows that library by the path from then
// on; a later dlopen of the same path would get that library back, whatever
// file the number then stands for. So the descriptor stays open until no
// loaded library answers to its path (looked at after each close through the
// default loader).
void KeepWhileLoaded(int fd);

// Main thread (or plugin-info's one thread). Checks and opens the file
// (CheckedOpen, for the process's effective user and group), opens the
// library through the loader seam, looks up its entry points, turns it away
// (closed) when a required one is missing, and calls Load, timed through
// `load.clock`, with _LoadParmsIn {24, 4, core, eventCallback}. Logs
// nothing: what a rejection means is the caller's.
LoadedLibrary OpenAndLoad(const LibraryLoad& load);

// The whole life of a worker thread, on the calling thread: one IOCTL code 1
// (DVR_ENTRY_MISSING without a call when `ioctl` is null). Result ignored.
void RunWorker(DvrEntryPoint ioctl);

// Thread starts. Each thread gets only the entry point it calls; it holds no
// reference to a record. A missing entry point gives a thread that ends at
// once. A thread that cannot be created raises std::system_error.
std::thread StartWorkerThread(DvrEntryPoint ioctl);
std::thread StartReaderThread(DvrEntryPoint read);

// The worker and reader thread starts for a table record.
void ProvideWorkerThread(PLUGININFO& plugin);
void StartAsyncReader(PLUGININFO& plugin);

// What the take-down of one library needs; the same for a record of the
// table and for a PluginInfo.
struct TakeDownParts {
  const std::string& fileName;
  std::thread& reader;
  std::thread& worker;
  LibraryUsers* users;  // request threads and parent packets inside; null: none counted
  DvrEntryPoint unload;
  void* handle;
  bool closeLibrary;  // false: the library stays mapped (ID 0x00470000)
};

// Takes a library down, in this order: joins the reader thread, then the
// worker thread, waits until no thread counted in `users` is inside (request
// threads, a packet from the parent on the I/O thread), calls Unload
// (DVR_ENTRY_MISSING without a call when it is not exported), then closes
// the library through the loader seam when asked to. Before each step that
// has a shutdown line it hands the line to `progress` (may be empty):
// "joining readthread for ", "joining workerthread for ", "calling Unload
// for ", "unloading object " followed by the file name.
CallResult<_UnloadParmsOut> TakeDown(const TakeDownParts& parts,
                                     const std::function<void(const std::string&)>& progress);

}  // namespace host
