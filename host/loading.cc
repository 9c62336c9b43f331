// Loading the plugin table, opening it, and starting the reader threads.
#include <string>
#include <utility>

#include "core/dvrcore.h"
#include "host/plugin_calls.h"
#include "host/rules.h"
#include "plugin_api/dvr_records.h"

namespace fs = std::filesystem;

namespace {

// Records the Load reply's default log level when the rules say so. The
// threshold itself is set only where nothing (core.xml, an update) has set
// it yet.
void RecordDefaultLogLevel(dvrcore& core, uint32_t id, int32_t level) {
  if (!host::RecordsDefaultLevel(id, level)) return;
  const uint32_t index = DVR_LEVEL_INDEX(id);
  const auto byte = static_cast<int8_t>(level);
  core.defaultLogLevels[index].store(byte);
  int8_t unset = DVR_LOG_NONE;
  core.logLevels[index].compare_exchange_strong(unset, byte);
}

// Enters an accepted record into the table: ID 0x00060000 at the front,
// every other at the back.
void EnterIntoTable(dvrcore& core, PLUGININFO&& record) {
  if (record.ID() == DVR_ID_PLACED_FIRST) {
    core.plugins.PlaceFirst(std::move(record));
  } else {
    core.plugins.Append(std::move(record));
  }
}

// Loads one library of the table; logs and drops it when it is rejected.
void LoadOne(dvrcore& core, const fs::path& path) {
  const std::string name = path.filename().string();

  void* handle = Loader().open(path.c_str());
  if (handle == nullptr) {
    const char* error = Loader().error();
    const std::string text = error != nullptr ? error : "";
    const host::Rejection rejection = host::OpenFailed(name, text);
    CORE_LOG(rejection.level, "%s", rejection.line.c_str());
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
    const host::Rejection rejection = host::MissingLoad(name);
    CORE_LOG(rejection.level, "%s", rejection.line.c_str());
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
  const bool taken = core.providerNames.Has(reply.ID);
  if (const auto rejection = host::RejectAfterLoad(name, result, reply, taken)) {
    Loader().close(handle);
    CORE_LOG(rejection->level, "%s", rejection->line.c_str());
    return;
  }

  RecordDefaultLogLevel(core, reply.ID, reply.defaultLogLevel);
  core.providerNames.Set(reply.ID, host::ProviderName(name));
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
  return !core.plugins.MainThread().empty();
}

void OpenPlugins(dvrcore& core) {
  // The fields written here are read by no other thread before the
  // configuration save that follows on this thread.
  for (PLUGININFO& plugin : core.plugins.MainThread()) {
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
  for (PLUGININFO& plugin : core.plugins.MainThread()) {
    if (plugin.loadOut.servesReads != 0) host::StartAsyncReader(plugin);
  }
}
