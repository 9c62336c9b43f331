#include "config/config.h"

#include <boost/asio/post.hpp>
#include <filesystem>
#include <utility>

#include "config/settings.h"
#include "config/xml_store.h"
#include "log/core_log.h"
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

config::ConfiguredPlugin Configured(const PLUGININFO& plugin) {
  return {plugin.ID(), plugin.fileName, plugin.loadTimeMs, plugin.openTimeMs, plugin.openCode};
}

PluginEntry Entry(const config::ConfigurationSources& sources,
                  const config::ConfiguredPlugin& plugin) {
  const uint32_t index = DVR_LEVEL_INDEX(plugin.id);
  return {plugin.id,
          plugin.fileName,
          plugin.loadTimeMs,
          plugin.openTimeMs,
          plugin.openCode,
          Level(sources.logLevels, index),
          Level(sources.defaultLogLevels, index)};
}

}  // namespace

void PublishDocument(const TiXmlDocument& document, uint32_t eventType) {
  const DvrEventCallback entry = CoreLogEntry();
  if (entry == nullptr) return;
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
  entry(&event, &out);
}

namespace config {

Configuration::Configuration(boost::asio::io_context& io, ConfigurationSources sources)
    : io_(io), sources_(std::move(sources)), timer(io) {}

// What the configuration document says. The plugins are the entries kept
// once they were open: on the I/O thread a save may run while the teardown
// takes the table apart and re-sorts it. Before that (a core that was never
// started) the table is read under its lock.
void Configuration::BuildDocument(TiXmlDocument& document) {
  ConfigurationState state;
  state.throttlingEnabled = sources_.throttlingEnabled;
  state.version = sources_.version;
  state.exeFileName = std::filesystem::path(sources_.exePath).filename().string();
  state.coreLogLevel = sources_.logLevels[0].load();
  state.coreDefaultLogLevel = sources_.defaultLogLevels[0].load();
  bool kept = false;
  {
    MutexLock lock(mutex);
    if (plugins) {
      kept = true;
      for (const ConfiguredPlugin& plugin : *plugins) {
        state.plugins.push_back(Entry(sources_, plugin));
      }
    }
  }
  if (!kept) {
    sources_.plugins.VisitLocked([&](const PLUGININFO& plugin) {
      state.plugins.push_back(Entry(sources_, Configured(plugin)));
      return true;
    });
  }
  ParentIdentity parent = sources_.parent();
  state.parentFile = std::move(parent.file);
  state.parentVersion = std::move(parent.version);
  state.loadErrors = sources_.loadErrors;
  BuildConfiguration(state, document);
}

// Builds the configuration document into `document` and writes core.xml;
// a failure is logged.
void Configuration::BuildAndSave(XmlDocument& document) {
  BuildDocument(document.tree());
  if (!SaveXmlFile(document, kCoreFile)) {
    CORE_LOG(75, "Failed to save config %d - %s", document.ErrorId(), document.ErrorDesc().c_str());
  }
}

void Configuration::PublishWithProduct(TiXmlDocument& document) {
  AddProduct(document, sources_.productName, sources_.version);
  PublishDocument(document, DVR_EVENT_CONFIG);
}

// I/O thread: the save a change waits for.
void Configuration::SavePending() {
  if (!pending) return;
  pending = false;
  XmlDocument document;
  BuildAndSave(document);
}

// I/O thread: a level changed. The changes of the next kSaveDelay go into
// the same save.
void Configuration::ScheduleSave() {
  const bool waiting = pending;
  pending = true;
  if (finished) {
    SavePending();
  } else if (!waiting) {
    timer.expires_after(kSaveDelay);
    timer.async_wait([this](const boost::system::error_code& error) {
      if (!error) SavePending();
    });
  }
}

// I/O thread: applies the handed-over updates in order; with `sliced`, for
// about kUpdateSlice, then it posts itself again behind the handlers that
// came meanwhile (the monitor tick, the parent link) when more are left.
void Configuration::ApplyHandedOver(bool sliced) {
  const auto end = std::chrono::steady_clock::now() + kUpdateSlice;
  for (bool first = true;; first = false) {
    const bool timeUp = sliced && !first && std::chrono::steady_clock::now() >= end;
    std::string delta;
    {
      MutexLock lock(mutex);
      if (updates.empty()) {
        updatesPosted = false;
        return;
      }
      if (timeUp) break;
      delta = std::move(updates.front());
      updates.pop_front();
    }
    ApplyUpdate(delta);
  }
  boost::asio::post(io_, [this] { ApplyHandedOver(true); });
}

void Configuration::Load() {
  XmlDocument document;
  if (LoadXmlFile(document, kProductFile)) {
    const ProductIdentity product = ReadProduct(document.tree());
    if (product.family) sources_.productName = *product.family;
    if (product.version) sources_.version = *product.version;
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
  if (settings->throttling) sources_.throttlingEnabled = *settings->throttling;
  for (const LevelSetting& setting : settings->levels) {
    sources_.logLevels[setting.index].store(setting.level);
  }
}

void Configuration::KeepPluginEntries() {
  std::vector<ConfiguredPlugin> entries;
  for (const PLUGININFO& plugin : sources_.plugins.MainThread()) {
    entries.push_back(Configured(plugin));
  }
  MutexLock lock(mutex);
  plugins = std::move(entries);
}

void Configuration::Save() {
  XmlDocument document;
  BuildAndSave(document);
  PublishWithProduct(document.tree());
}

void Configuration::QueueUpdate(std::string delta) {
  {
    MutexLock lock(mutex);
    updates.push_back(std::move(delta));
    if (updatesPosted) return;
    updatesPosted = true;
  }
  boost::asio::post(io_, [this] { ApplyHandedOver(true); });
}

void Configuration::ApplyUpdate(const std::string& delta) {
  XmlDocument document;
  if (!document.Parse(delta)) return;
  if (!::ApplyUpdate(ReadUpdate(document.tree()), sources_.logLevels, sources_.defaultLogLevels)) {
    return;
  }
  XmlDocument configuration;
  BuildDocument(configuration.tree());
  PublishWithProduct(configuration.tree());
  ScheduleSave();
}

void Configuration::FinishSaves() {
  ApplyHandedOver(false);
  finished = true;
  timer.cancel();
  SavePending();
}

}  // namespace config
