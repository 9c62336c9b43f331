// Configuration: product.xml and core.xml, saving core.xml, configuration
// updates and published documents.
//
// The room's plain code: xml_file.h (the checked parse), xml_depth.h (the
// nesting scan before it), file_name_lock.h (one load or save of a name at
// a time), xml_store.h (the crash-safe load and save), settings.h (the
// settings as values read from and written to documents), file_system.h
// (the seam for file calls), and config::Configuration below, which owns
// the room's state. core/config_glue.h connects it to the core object.
//
// When core.xml is written: at the start (Save), then once shortly
// (kSaveDelay) after an update changed a level, however many more changes
// come in that time, and at the teardown, before the I/O thread stops, when
// a change still waits. Every published configuration document is sent at
// once, one for each update that changed a level.
#pragma once

#include <tinyxml.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/xml_file.h"
#include "core/sync.h"
#include "host/plugin_table.h"
#include "log/log.h"

// How long a changed configuration waits for its save.
inline constexpr std::chrono::milliseconds kSaveDelay{100};

// Prints `document` compactly and sends it through the core's event entry
// (the one CORE_LOG uses, log/core_log.h) as one event of class `eventType`
// from the core (flags 0x1000010); nothing while no entry is registered.
// Any thread.
void PublishDocument(const TiXmlDocument& document, uint32_t eventType);

namespace config {

// The parent's identity as it gave it: file name and version, empty before.
struct ParentIdentity {
  std::string file;
  std::string version;
};

// What the configuration reads and writes that other rooms own, each
// reference living as long as the Configuration.
struct ConfigurationSources {
  // The plugin table, for the entries of the document.
  host::PluginTable& plugins;
  // Library file name -> loader error text; complete before the first save
  // (loading is over then) and not changed afterwards.
  const std::map<std::string, std::string>& loadErrors;
  // The parent's identity; called on the thread that builds a document.
  std::function<ParentIdentity()> parent;
  // The executable's canonical path.
  const std::string& exePath;
  // Set by Load from product.xml and core.xml on the main thread before any
  // other thread reads them; read by every document built afterwards.
  std::string& productName;
  std::string& version;
  bool& throttlingEnabled;
  // The level tables: Load and updates set logLevels; documents show both.
  LogLevelTable& logLevels;
  LogLevelTable& defaultLogLevels;
};

// The part of a plugin's entry in the configuration document that its
// record fixes once it is open: its ID, file name, load and open statistics.
struct ConfiguredPlugin {
  uint32_t id;
  std::string fileName;
  int64_t loadTimeMs;
  int64_t openTimeMs;
  int32_t openCode;
};

// The configuration room: what it keeps between saves of core.xml (the
// plugins' entries every save lists, the updates waiting for the I/O thread,
// the one save a burst of changes waits for) and the operations on it.
//
// Threads: Load, KeepPluginEntries and Save run on the main thread
// (start-up); QueueUpdate on any thread (the dispatch loop's); ApplyUpdate,
// the saves it brings and FinishSaves on the I/O thread, which runs `io`.
class Configuration {
 public:
  Configuration(boost::asio::io_context& io, ConfigurationSources sources);

  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Reads product.xml and core.xml into productName, version,
  // throttlingEnabled and logLevels. A core.xml without an Ovix element
  // (missing, unreadable, malformed, nested too deep, or well formed
  // without one) is logged at level 75 and changes nothing. A companion of
  // core.xml that is not a regular file is removed unread, with one line at
  // level 50. Never fails.
  void Load();
  // Keeps the entries of the plugin table (ID, file name, load and open
  // times, open code) in table order. Every later save lists these,
  // whatever the teardown does to the table afterwards; before, a save
  // lists the table as it is. Main thread, once the plugins are open.
  void KeepPluginEntries() EXCLUDES(mutex);
  // Writes core.xml (a failure is logged at level 75, "Failed to save
  // config %d - %s") and publishes the configuration document, with
  // Product, as an event of class 0x100, whether or not the save succeeded.
  void Save() EXCLUDES(mutex);
  // Hands one configuration event's text to the I/O thread, which applies
  // the texts in the order they were handed over, a few milliseconds' worth
  // at a time so that its timers and the parent link get their turns.
  void QueueUpdate(std::string delta) EXCLUDES(mutex);
  // Applies one configuration delta (XML text) received as an event: with a
  // non-zero Delta, each valid Plugin entry sets logLevels (-1: back to the
  // default); when a level changed, the configuration document is
  // published and core.xml saved kSaveDelay later (or at once after
  // FinishSaves). I/O thread.
  void ApplyUpdate(const std::string& delta) EXCLUDES(mutex);
  // The teardown's end of saving, before the I/O thread stops: applies the
  // updates still handed over, then saves core.xml at once if a change
  // waits. I/O thread.
  void FinishSaves() EXCLUDES(mutex);

 private:
  void BuildAndSave(XmlDocument& document) EXCLUDES(mutex);
  void BuildDocument(TiXmlDocument& document) EXCLUDES(mutex);
  void PublishWithProduct(TiXmlDocument& document);
  void SavePending();
  void ScheduleSave();
  void ApplyHandedOver(bool sliced) EXCLUDES(mutex);

  boost::asio::io_context& io_;
  ConfigurationSources sources_;

  Mutex mutex;
  // The entries of every plugin of this run in load order, kept once the
  // plugins are open; nothing before. Written on the main thread, read by
  // saves on any thread.
  std::optional<std::vector<ConfiguredPlugin>> plugins GUARDED_BY(mutex);
  // Updates handed over by the dispatch loop, oldest first, and whether a
  // handler that applies them is posted to the I/O thread.
  std::deque<std::string> updates GUARDED_BY(mutex);
  bool updatesPosted GUARDED_BY(mutex) = false;

  // I/O thread only: a change waits for its save, which `timer` brings;
  // once the teardown has made the last save (`finished`), a change is saved
  // at once.
  bool pending = false;
  bool finished = false;
  boost::asio::steady_timer timer;
};

}  // namespace config
