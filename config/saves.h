// What the configuration room keeps on the core object between saves of
// core.xml: the plugins' entries every save lists, the configuration updates
// waiting for the I/O thread, and the one save a burst of changes waits for.
// No TinyXML here: the core object holds it (config.h has the operations).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/sync.h"

// The part of a plugin's entry in the configuration document that its
// record fixes once it is open: its ID, file name, load and open statistics.
struct ConfiguredPlugin {
  uint32_t id;
  std::string fileName;
  int64_t loadTimeMs;
  int64_t openTimeMs;
  int32_t openCode;
};

struct ConfigurationSaves {
  explicit ConfigurationSaves(boost::asio::io_context& io) : timer(io) {}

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
