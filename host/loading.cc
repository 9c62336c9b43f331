// Loading the plugin table, opening it, and starting the reader threads.
#include <string>
#include <utility>

#include "host/plugin_calls.h"
#include "host/rules.h"
#include "log/core_log.h"
#include "plugin_api/dvr_records.h"

namespace fs = std::filesystem;

namespace host {

namespace {

// Records the Load reply's default log level when the rules say so. The
// threshold itself is set only where nothing (core.xml, an update) has set
// it yet.
void RecordDefaultLogLevel(const TableLoad& load, uint32_t id, int32_t level) {
  if (!RecordsDefaultLevel(id, level)) return;
  const uint32_t index = DVR_LEVEL_INDEX(id);
  const auto byte = static_cast<int8_t>(level);
  load.defaultLogLevels[index].store(byte);
  int8_t unset = DVR_LOG_NONE;
  load.logLevels[index].compare_exchange_strong(unset, byte);
}

// Enters an accepted record into the table: ID 0x00060000 at the front,
// every other at the back.
void EnterIntoTable(PluginTable& plugins, PLUGININFO&& record) {
  if (record.ID() == DVR_ID_PLACED_FIRST) {
    plugins.PlaceFirst(std::move(record));
  } else {
    plugins.Append(std::move(record));
  }
}

// Loads one library of the table; logs and drops it when it is rejected.
void LoadOne(const TableLoad& load, const fs::path& path) {
  const std::string name = path.filename().string();

  const LoadedLibrary loaded =
      OpenAndLoad({.path = path.string(),
                   .exeDirectory = load.exeDirectory.string(),
                   .required = Required::kLoad,
                   .opened = [&name] { CORE_LOG(0, "Core: Loaded plugin: %s", name.c_str()); },
                   .core = load.core,
                   .eventCallback = load.eventCallback,
                   .clock = load.clock});
  switch (loaded.stage) {
    case LoadedLibrary::kRefused: {
      const Rejection rejection = Refused(name, loaded.refusal);
      CORE_LOG(rejection.level, "%s", rejection.line.c_str());
      return;
    }
    case LoadedLibrary::kNotOpened: {
      const Rejection rejection = OpenFailed(name, loaded.openError);
      CORE_LOG(rejection.level, "%s", rejection.line.c_str());
      load.loadErrors[name] = loaded.openError;
      return;
    }
    case LoadedLibrary::kEntryMissing: {
      const Rejection rejection = MissingLoad(name);
      CORE_LOG(rejection.level, "%s", rejection.line.c_str());
      return;
    }
    case LoadedLibrary::kLoadCalled:
      break;
  }

  const _LoadParmsOut& reply = loaded.reply;
  const bool taken = load.providerNames.Has(reply.ID);
  if (const auto rejection = RejectAfterLoad(name, loaded.result, reply, taken)) {
    Loader().close(loaded.handle);
    CORE_LOG(rejection->level, "%s", rejection->line.c_str());
    return;
  }

  PLUGININFO record;
  static_cast<EntryPoints&>(record) = loaded.entries;
  record.handle = loaded.handle;
  record.loadOut = reply;
  record.fileName = name;
  record.loadTimeMs = loaded.loadTimeMs;
  RecordDefaultLogLevel(load, reply.ID, reply.defaultLogLevel);
  load.providerNames.Set(reply.ID, ProviderName(name));
  if (reply.wantsWorkerThread != 0) ProvideWorkerThread(record);
  EnterIntoTable(load.plugins, std::move(record));
}

}  // namespace

bool LoadPlugins(const TableLoad& load) {
  std::vector<fs::path> paths;
  FindPlugins(load.exeDirectory / "plugins", ".so", paths);
  FindPlugins(load.exeDirectory / "protected-plugins", ".so", paths);
  SortLoadOrder(paths);

  for (const fs::path& path : paths) LoadOne(load, path);
  return !load.plugins.MainThread().empty();
}

void OpenPlugins(PluginTable& plugins, Clock& clock) {
  // The fields written here are read by no other thread before the
  // configuration save that follows on this thread.
  for (PLUGININFO& plugin : plugins.MainThread()) {
    _OpenParmsIn in;
    DVR_INIT_RECORD(in, 1);
    in.mode = 0;
    _OpenParmsOut out;
    DVR_INIT_RECORD(out, 1);
    const int64_t begin = clock.SteadyNs();
    plugin.openCode = DvrCallEntry(plugin.Open, &in, &out);
    plugin.openTimeMs = ElapsedMs(begin, clock.SteadyNs());
  }
}

void StartAsyncReaders(PluginTable& plugins) {
  for (PLUGININFO& plugin : plugins.MainThread()) {
    if (plugin.loadOut.servesReads != 0) StartAsyncReader(plugin);
  }
}

}  // namespace host
