// The names the console sink prints for providers: the core's "core" and one
// lower-case name per accepted plugin, keyed by provider ID.
//
// Threads: written on the main thread during start-up (the core's name, then
// one per plugin as it is loaded), while plugin threads may already log;
// read by the sink on any thread. Every operation takes the class's mutex,
// which is never held while anything else runs. Names are never removed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/sync.h"

class ProviderNames {
 public:
  // Enters or replaces the name of `id`.
  void Set(uint32_t id, std::string name) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    names_[id] = std::move(name);
  }
  bool Has(uint32_t id) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return names_.count(id) != 0;
  }
  // Copies the name of `id` into `name`; false (and `name` untouched) when
  // it has none.
  bool Find(uint32_t id, std::string& name) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto found = names_.find(id);
    if (found == names_.end()) return false;
    name = found->second;
    return true;
  }
  // A copy of every name, in ID order.
  std::map<uint32_t, std::string> Copy() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return names_;
  }

 private:
  mutable Mutex mutex_;
  std::map<uint32_t, std::string> names_ GUARDED_BY(mutex_);
};
