// The configuration room's glue: the core's members to and from the
// settings values and documents.
#include "config/config.h"

#include <filesystem>

#include "config/settings.h"
#include "config/xml_file.h"
#include "core/dvrcore.h"
#include "plugin_api/dvr_records.h"

namespace {

constexpr const char* kProductFile = "product.xml";
constexpr const char* kCoreFile = "core.xml";
constexpr uint32_t kPublishedFlags = 0x1000010;

int8_t Level(const LogLevelTable& table, uint32_t index) {
  return index < table.size() ? table[index].load() : -1;
}

// What the configuration document says, taken from the core. The plugin
// table is read under its lock: on the I/O thread an update may save while
// the teardown changes the table.
ConfigurationState CurrentState(dvrcore& core) {
  ConfigurationState state;
  state.throttlingEnabled = core.throttlingEnabled;
  state.version = core.version;
  state.exeFileName = std::filesystem::path(core.exePath).filename().string();
  state.coreLogLevel = core.logLevels[0].load();
  state.coreDefaultLogLevel = core.defaultLogLevels[0].load();
  {
    MutexLock table(core.pluginTableMutex);
    for (const PLUGININFO& plugin : core.plugins) {
      const uint32_t index = DVR_LEVEL_INDEX(plugin.ID());
      state.plugins.push_back({plugin.ID(), plugin.fileName, plugin.loadTimeMs, plugin.openTimeMs,
                               plugin.openCode, Level(core.logLevels, index),
                               Level(core.defaultLogLevels, index)});
    }
  }
  {
    MutexLock lock(core.coreMutex);
    state.parentFile = core.parentFile;
    state.parentVersion = core.parentVersion;
  }
  state.loadErrors = core.loadErrors;
  return state;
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

void SaveConfiguration(dvrcore& core) {
  XmlDocument document;
  BuildConfiguration(CurrentState(core), document.tree());
  if (!SaveXmlFile(document, kCoreFile)) {
    CORE_LOG(75, "Failed to save config %d - %s", document.ErrorId(), document.ErrorDesc().c_str());
  }
  AddProduct(document.tree(), core.productName, core.version);
  PublishDocument(core, document.tree(), DVR_EVENT_CONFIG);
}

void ApplyConfigurationUpdate(dvrcore& core, const std::string& delta) {
  XmlDocument document;
  if (!document.Parse(delta)) return;
  if (ApplyUpdate(ReadUpdate(document.tree()), core.logLevels, core.defaultLogLevels)) {
    SaveConfiguration(core);
  }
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
