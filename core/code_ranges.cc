#include "core/code_ranges.h"

#include <algorithm>

bool CodeRangeTable::Add(const void* key, const char* name, uintptr_t base, const CodeRange* ranges,
                         int count) {
  if (key == nullptr || count <= 0) return false;
  MutexLock lock(writers_);
  int free = -1;
  for (int i = 0; i < kLibraries; ++i) {
    const void* held = entries_[i].key.load(std::memory_order_relaxed);
    if (held == key) {
      ++holders_[i];
      return true;
    }
    if (held == nullptr && free < 0) free = i;
  }
  if (free < 0) return false;
  Write(entries_[free], key, name, base, ranges, count);
  holders_[free] = 1;
  return true;
}

void CodeRangeTable::Remove(const void* key) {
  if (key == nullptr) return;
  MutexLock lock(writers_);
  for (int i = 0; i < kLibraries; ++i) {
    if (entries_[i].key.load(std::memory_order_relaxed) != key) continue;
    if (--holders_[i] == 0) Write(entries_[i], nullptr, "", 0, nullptr, 0);
    return;
  }
}

// A sequence lock: the count is odd while the fields change, and a reader
// that sees it change, or odd, drops what it read. The fields are stored
// with release and loaded with acquire (no fences, which the thread
// sanitizer cannot follow): a reader that sees a new value of a field then
// sees the odd count, or a later one, when it reads the count again.
void CodeRangeTable::Write(Entry& entry, const void* key, const char* name, uintptr_t base,
                           const CodeRange* ranges, int count) {
  entry.sequence.fetch_add(1, std::memory_order_relaxed);
  count = std::min(count, kRangesPerLibrary);
  for (int i = 0; i < kRangesPerLibrary; ++i) {
    entry.begin[i].store(i < count ? ranges[i].begin : 0, std::memory_order_release);
    entry.end[i].store(i < count ? ranges[i].end : 0, std::memory_order_release);
  }
  size_t at = 0;
  for (; at + 1 < kNameRoom && name[at] != '\0'; ++at) {
    entry.name[at].store(name[at], std::memory_order_release);
  }
  entry.name[at].store('\0', std::memory_order_release);
  entry.base.store(base, std::memory_order_release);
  entry.count.store(count, std::memory_order_release);
  entry.key.store(key, std::memory_order_release);
  entry.sequence.fetch_add(1, std::memory_order_release);
}

bool CodeRangeTable::Find(uintptr_t address, Found& found) const {
  for (const Entry& entry : entries_) {
    const uint32_t before = entry.sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0 || entry.key.load(std::memory_order_acquire) == nullptr) continue;
    const int count = entry.count.load(std::memory_order_acquire);
    bool holds = false;
    for (int i = 0; i < count && i < kRangesPerLibrary && !holds; ++i) {
      holds = address >= entry.begin[i].load(std::memory_order_acquire) &&
              address < entry.end[i].load(std::memory_order_acquire);
    }
    if (!holds) continue;
    for (size_t i = 0; i < kNameRoom; ++i) {
      found.name[i] = entry.name[i].load(std::memory_order_acquire);
    }
    found.name[kNameRoom - 1] = '\0';
    found.base = entry.base.load(std::memory_order_acquire);
    if (entry.sequence.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

namespace {
// Built before anything runs, so a signal handler never meets its
// initialisation.
constinit CodeRangeTable pluginCodeRanges;
}  // namespace

CodeRangeTable& PluginCodeRanges() { return pluginCodeRanges; }
