// The plugin table: the records of the loaded plugins in load order (closing
// order during the teardown) and the mutex that orders their changes against
// readers on other threads.
//
// Threads and locks:
//   - Only the main thread changes the table (Append, PlaceFirst, TakeOut,
//     SortStable,
//     Clear), each change under mutex_, which is never held while a plugin
//     runs.
//   - The main thread, the only writer, reads the records without the lock
//     through MainThread(); it may also change a record's own fields there
//     (the open code and time) that no other thread reads.
//   - Every other thread (request threads, the I/O thread) reads under the
//     lock through VisitLocked.
//
// A record is never move-assigned onto while one of its threads is joinable
// (that would end the process): PlaceFirst and SortStable rebuild
// the vector by move construction, and TakeOut shifts records only onto
// moved-from ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "core/sync.h"
#include "host/plugin_record.h"

namespace host {

class PluginTable {
 public:
  // Main thread. Enters a record at the back, or at the front.
  void Append(PLUGININFO&& record) EXCLUDES(mutex_);
  void PlaceFirst(PLUGININFO&& record) EXCLUDES(mutex_);
  // Main thread. Takes the record at `index` out; once this returns no other
  // thread can find it.
  PLUGININFO TakeOut(std::size_t index) EXCLUDES(mutex_);
  // Main thread. Reorders the records by `before`, keeping the table order of
  // records that neither comes before the other.
  template <typename Before>
  void SortStable(Before before) EXCLUDES(mutex_);
  // Main thread. Empties the table (destroys its records).
  void Clear() EXCLUDES(mutex_);

  // Main thread only, without the lock.
  const std::vector<PLUGININFO>& MainThread() const NO_THREAD_SAFETY_ANALYSIS { return records_; }
  std::vector<PLUGININFO>& MainThread() NO_THREAD_SAFETY_ANALYSIS { return records_; }

  // Any thread. Calls visit(const PLUGININFO&) for each record in table
  // order, under the lock, until it returns false. The visitor must not call
  // into a plugin or into the table.
  template <typename Visit>
  void VisitLocked(Visit&& visit) const EXCLUDES(mutex_);
  // Any thread. Calls read(const std::vector<PLUGININFO>&) once, under the
  // lock, and answers what it answers; the same rules as for VisitLocked.
  template <typename Read>
  auto ReadLocked(Read&& read) const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::vector<PLUGININFO> records_ GUARDED_BY(mutex_);
};

template <typename Before>
void PluginTable::SortStable(Before before) {
  MutexLock lock(mutex_);
  std::vector<std::size_t> order(records_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b)
                       NO_THREAD_SAFETY_ANALYSIS { return before(records_[a], records_[b]); });
  std::vector<PLUGININFO> sorted;
  sorted.reserve(records_.size());
  for (std::size_t index : order) sorted.push_back(std::move(records_[index]));
  records_.swap(sorted);
}

template <typename Visit>
void PluginTable::VisitLocked(Visit&& visit) const {
  MutexLock lock(mutex_);
  for (const PLUGININFO& record : records_) {
    if (!visit(record)) return;
  }
}

template <typename Read>
auto PluginTable::ReadLocked(Read&& read) const {
  MutexLock lock(mutex_);
  return read(static_cast<const std::vector<PLUGININFO>&>(records_));
}

}  // namespace host
