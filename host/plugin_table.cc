#include "host/plugin_table.h"

namespace host {

void PluginTable::Append(PLUGININFO&& record) {
  MutexLock lock(mutex_);
  records_.push_back(std::move(record));
}

void PluginTable::PlaceFirst(PLUGININFO&& record) {
  MutexLock lock(mutex_);
  std::vector<PLUGININFO> grown;
  grown.reserve(records_.size() + 1);
  grown.push_back(std::move(record));
  for (PLUGININFO& plugin : records_) grown.push_back(std::move(plugin));
  records_.swap(grown);
}

PLUGININFO PluginTable::TakeOut(std::size_t index) {
  MutexLock lock(mutex_);
  PLUGININFO plugin = std::move(records_[index]);
  // Every record behind `index` moves one place forward by move assignment
  // onto a moved-from record, whose threads are not joinable.
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
  return plugin;
}

void PluginTable::Clear() {
  MutexLock lock(mutex_);
  records_.clear();
}

}  // namespace host
