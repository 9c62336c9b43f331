// The configuration room's glue: the core's members to and from the
// settings values and documents.
#include "config/config.h"

#include <boost/asio/post.hpp>
#include <filesystem>
#include <utility>

#include "config/settings.h"
#include "config/xml_store.h"
#include "core/dvrcore.h"
#include "plugin_api/dvr_records.h"

namespace {

constexpr const char* kProductFile = "product.xml";
constexpr const char* kCoreFile = "core.xml";
constexpr uint32_t kPublishedFlags = 0x1000010;
// How long the I/O thread applies handed-over updates before it lets its
// other handlers run.
constexpr auto kUpdateSlice = std::chrono::milliseconds(10);

int8_t Level(const LogLevelTable& table, uint32_t index) {
  return index < table.size() ? table[index].load() : -1;
}

ConfiguredPlugin Configured(const PLUGININFO& plugin) {
  return {plugin.ID(), plugin.fileName, plugin.loadTimeMs, plugin.openTimeMs, plugin.openCode};
}

PluginEntry Entry(dvrcore& core, const ConfiguredPlugin& plugin) {
  const uint32_t index = DVR_LEVEL_INDEX(plugin.id);
  return {plugin.id,
          plugin.fileName,
          plugin.loadTimeMs,
          plugin.openTimeMs,
          plugin.openCode,
          Level(core.logLevels, index),
          Level(core.defaultLogLevels, index)};
}

// What the configuration document says, taken from the core. The plugins
// are the entries kept once they were open: on the I/O thread a save may
// run while the teardown takes the table apart and re-sorts it. Before that
// (a core that was never started) the table is read under its lock.
ConfigurationState CurrentState(dvrcore& core) {
  ConfigurationState state;
  state.throttlingEnabled = core.throttlingEnabled;
  state.version = core.version;
  state.exeFileName = std::filesystem::path(core.exePath).filename().string();
  state.coreLogLevel = core.logLevels[0].load();
  state.coreDefaultLogLevel = core.defaultLogLevels[0].load();
  bool kept = false;
  {
    MutexLock saves(core.configSaves.mutex);
    if (core.configSaves.plugins) {
      kept = true;
      for (const ConfiguredPlugin& plugin : *core.configSaves.plugins) {
        state.plugins.push_back(Entry(core, plugin));
      }
    }
  }
  if (!kept) {
    core.plugins.VisitLocked([&](const PLUGININFO& plugin) {
      state.plugins.push_back(Entry(core, Configured(plugin)));
      return true;
    });
  }
  {
    MutexLock lock(core.coreMutex);
    state.parentFile = core.parentFile;
    state.parentVersion = core.parentVersion;
  }
  state.loadErrors = core.loadErrors;
  return state;
}

// Builds the configuration document into `document` and writes core.xml;
// a failure is logged.
void WriteCoreFile(dvrcore& core, XmlDocument& document) {
  BuildConfiguration(CurrentState(core), document.tree());
  if (!SaveXmlFile(document, kCoreFile)) {
    CORE_LOG(75, "Failed to save config %d - %s", document.ErrorId(), document.ErrorDesc().c_str());
  }
}

void PublishConfiguration(dvrcore& core, XmlDocument& document) {
  AddProduct(document.tree(), core.productName, core.version);
  PublishDocument(core, document.tree(), DVR_EVENT_CONFIG);
}

// I/O thread: the save a change waits for.
void SavePending(dvrcore& core) {
  ConfigurationSaves& saves = core.configSaves;
  if (!saves.pending) return;
  saves.pending = false;
  XmlDocument document;
  WriteCoreFile(core, document);
}

// I/O thread: a level changed. The changes of the next kSaveDelay go into
// the same save.
void ScheduleSave(dvrcore& core) {
  ConfigurationSaves& saves = core.configSaves;
  const bool waiting = saves.pending;
  saves.pending = true;
  if (saves.finished) {
    SavePending(core);
  } else if (!waiting) {
    saves.timer.expires_after(kSaveDelay);
    saves.timer.async_wait([&core](const boost::system::error_code& error) {
      if (!error) SavePending(core);
    });
  }
}

// I/O thread: applies the handed-over updates in order; with `sliced`, for
// about kUpdateSlice, then it posts itself again behind the handlers that
// came meanwhile (the monitor tick, the parent link) when more are left.
void ApplyHandedOver(dvrcore& core, bool sliced) {
  ConfigurationSaves& saves = core.configSaves;
  const auto end = std::chrono::steady_clock::now() + kUpdateSlice;
  for (bool first = true;; first = false) {
    const bool timeUp = sliced && !first && std::chrono::steady_clock::now() >= end;
    std::string delta;
    {
      MutexLock lock(saves.mutex);
      if (saves.updates.empty()) {
        saves.updatesPosted = false;
        return;
      }
      if (timeUp) break;
      delta = std::move(saves.updates.front());
      saves.updates.pop_front();
    }
    ApplyConfigurationUpdate(core, delta);
  }
  boost::asio::post(core.io, [&core] { ApplyHandedOver(core, true); });
}

}  // namespace

void LoadConfiguration(dvrcore& core) {
  XmlDocument document;
  if (LoadXmlFile(document, kProductFile)) {
    const ProductIdentity product = ReadProduct(document.tree());
    if (product.family) core.productName = *product.family;
    if (product.version) core.version = *product.version;
  }

  std::string removed;
  LoadXmlFile(document, kCoreFile, &removed);
  if (!removed.empty()) {
    CORE_LOG(50, "%s is not a regular file: removed, not loaded", removed.c_str());
  }
  const std::optional<CoreSettings> settings = ReadCoreSettings(document.tree());
  if (!settings) {
    if (document.Error()) {
      CORE_LOG(75, "Failed to load/parse core.xml %d - %s.", document.ErrorId(),
               document.ErrorDesc().c_str());
    } else {
      CORE_LOG(75, "Failed to load core.xml, missing Ovix node.");
    }
    return;
  }
  if (settings->throttling) core.throttlingEnabled = *settings->throttling;
  for (const LevelSetting& setting : settings->levels) {
    core.logLevels[setting.index].store(setting.level);
  }
}

void KeepPluginEntries(dvrcore& core) {
  std::vector<ConfiguredPlugin> entries;
  for (const PLUGININFO& plugin : core.plugins.MainThread()) entries.push_back(Configured(plugin));
  MutexLock lock(core.configSaves.mutex);
  core.configSaves.plugins = std::move(entries);
}

void SaveConfiguration(dvrcore& core) {
  XmlDocument document;
  WriteCoreFile(core, document);
  PublishConfiguration(core, document);
}

void QueueConfigurationUpdate(dvrcore& core, std::string delta) {
  ConfigurationSaves& saves = core.configSaves;
  {
    MutexLock lock(saves.mutex);
    saves.updates.push_back(std::move(delta));
    if (saves.updatesPosted) return;
    saves.updatesPosted = true;
  }
  boost::asio::post(core.io, [&core] { ApplyHandedOver(core, true); });
}

void ApplyConfigurationUpdate(dvrcore& core, const std::string& delta) {
  XmlDocument document;
  if (!document.Parse(delta)) return;
  if (!ApplyUpdate(ReadUpdate(document.tree()), core.logLevels, core.defaultLogLevels)) return;
  XmlDocument configuration;
  BuildConfiguration(CurrentState(core), configuration.tree());
  PublishConfiguration(core, configuration);
  ScheduleSave(core);
}

void FinishConfigurationSaves(dvrcore& core) {
  ApplyHandedOver(core, false);
  ConfigurationSaves& saves = core.configSaves;
  saves.finished = true;
  saves.timer.cancel();
  SavePending(core);
}

void PublishDocument(dvrcore&, const TiXmlDocument& document, uint32_t eventType) {
  std::string text = PrintCompact(document);
  _EventParmsIn event;
  DVR_INIT_RECORD(event, 1);
  event.len = static_cast<uint32_t>(text.size());
  event.data = text.data();
  event.providerID = DVR_ID_CORE;
  event.eventType = eventType;
  event.flags = kPublishedFlags;
  _EventParmsOut out;
  DVR_INIT_RECORD(out, 1);
  CoreEventForwarder(&event, &out);
}
