// Loading the plugin table, opening it, and starting the reader threads.
#include <string>
#include <utility>

#include "core/dvrcore.h"
#include "host/plugin_calls.h"
#include "plugin_api/dvr_records.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kIdTooLargeBits = 0x0F000000u;
constexpr int kHighestDefaultLevel = 100;

// The provider name of a plugin: its file name without the last extension,
// ASCII capitals in lower case, every other byte unchanged.
std::string ProviderName(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  std::string name = (dot == std::string::npos || dot == 0) ? fileName : fileName.substr(0, dot);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Records the Load reply's default log level, when the plugin has a level
// entry and the level lies in -1..100. 0 means none. The threshold itself is
// set only where nothing (core.xml, an update) has set it yet.
void RecordDefaultLogLevel(dvrcore& core, uint32_t id, int32_t level) {
  const uint32_t index = DVR_LEVEL_INDEX(id);
  if (index >= DVR_LEVEL_TABLE_SIZE) return;
  if (level < DVR_LOG_NONE || level > kHighestDefaultLevel || level == 0) return;
  const auto byte = static_cast<int8_t>(level);
  core.defaultLogLevels[index].store(byte);
  int8_t unset = DVR_LOG_NONE;
  core.logLevels[index].compare_exchange_strong(unset, byte);
}

// Enters an accepted record into the table: ID 0x00060000 at the front,
// every other at the back. The front insertion rebuilds the vector so that
// records are only ever move-constructed (their worker threads may run).
void EnterIntoTable(dvrcore& core, PLUGININFO&& record) {
  MutexLock table(core.pluginTableMutex);
  if (record.ID() != DVR_ID_PLACED_FIRST || core.plugins.empty()) {
    core.plugins.push_back(std::move(record));
    return;
  }
  std::vector<PLUGININFO> grown;
  grown.reserve(core.plugins.size() + 1);
  grown.push_back(std::move(record));
  for (PLUGININFO& plugin : core.plugins) grown.push_back(std::move(plugin));
  core.plugins.swap(grown);
}

// Loads one library of the table; logs and drops it when it is rejected.
void LoadOne(dvrcore& core, const fs::path& path) {
  const std::string name = path.filename().string();

  void* handle = Loader().open(path.c_str());
  if (handle == nullptr) {
    const char* error = Loader().error();
    const std::string text = error != nullptr ? error : "";
    CORE_LOG(100, "Core: Failed to load plugin '%s': %s", name.c_str(), text.c_str());
    core.loadErrors[name] = text;
    return;
  }

  PLUGININFO record;
  record.handle = handle;
  record.fileName = name;
  DVR_INIT_RECORD(record.loadOut, 2);
  CORE_LOG(0, "Core: Loaded plugin: %s", name.c_str());

  record.Load = host::Symbol(handle, "Load");
  record.Unload = host::Symbol(handle, "Unload");
  record.Open = host::Symbol(handle, "Open");
  record.Close = host::Symbol(handle, "Close");
  record.Read = host::Symbol(handle, "Read");
  record.Write = host::Symbol(handle, "Write");
  record.Seek = host::Symbol(handle, "Seek");
  record.IOCTL = host::Symbol(handle, "IOCTL");
  if (record.Load == nullptr) {
    Loader().close(handle);
    CORE_LOG(100, "Core: Failed to load plugin: %s (missing symbol)", name.c_str());
    return;
  }

  _LoadParmsIn in;
  DVR_INIT_RECORD(in, 4);
  in.core = &core;
  in.eventCallback = CoreEventForwarder;
  const int64_t begin = core.Now();
  const int result = DvrCallEntry(record.Load, &in, &record.loadOut);
  record.loadTimeMs = host::ElapsedMs(begin, core.Now());

  const _LoadParmsOut& reply = record.loadOut;
  if (result != 0 || reply.error != 0) {
    Loader().close(handle);
    CORE_LOG(100, "plugin %s load returned %d error %d", name.c_str(), result, reply.error);
    return;
  }
  bool taken;
  {
    MutexLock names(core.providerNamesMutex);
    taken = core.providerNames.count(reply.ID) != 0;
  }
  if (taken) {
    Loader().close(handle);
    CORE_LOG(50, "plugin %s ID 0x%08lX already loaded", name.c_str(),
             static_cast<unsigned long>(reply.ID));
    return;
  }
  if ((reply.ID & kIdTooLargeBits) != 0) {
    Loader().close(handle);
    CORE_LOG(100,
             "plugin %s ID 0x%08lX exceeds the log level array size, set LogLevelArraySize to "
             "0xfff",
             name.c_str(), static_cast<unsigned long>(reply.ID));
    return;
  }

  RecordDefaultLogLevel(core, reply.ID, reply.defaultLogLevel);
  {
    MutexLock names(core.providerNamesMutex);
    core.providerNames[reply.ID] = ProviderName(name);
  }
  if (reply.wantsWorkerThread != 0) host::ProvideWorkerThread(record);
  EnterIntoTable(core, std::move(record));
}

}  // namespace

bool LoadPlugins(dvrcore& core) {
  const fs::path exeDirectory = fs::path(core.exePath).parent_path();
  std::vector<fs::path> paths;
  FindPlugins(exeDirectory / "plugins", ".so", paths);
  FindPlugins(exeDirectory / "protected-plugins", ".so", paths);
  SortLoadOrder(paths);

  for (const fs::path& path : paths) LoadOne(core, path);
  return !core.MainThreadPlugins().empty();
}

void OpenPlugins(dvrcore& core) {
  // The fields written here are read by no other thread before the
  // configuration save that follows on this thread.
  for (PLUGININFO& plugin : core.MainThreadPlugins()) {
    _OpenParmsIn in;
    DVR_INIT_RECORD(in, 1);
    in.mode = 0;
    _OpenParmsOut out;
    DVR_INIT_RECORD(out, 1);
    const int64_t begin = core.Now();
    plugin.openCode = DvrCallEntry(plugin.Open, &in, &out);
    plugin.openTimeMs = host::ElapsedMs(begin, core.Now());
  }
}

void StartAsyncReaders(dvrcore& core) {
  for (PLUGININFO& plugin : core.MainThreadPlugins()) {
    if (plugin.loadOut.servesReads != 0) host::StartAsyncReader(plugin);
  }
}
