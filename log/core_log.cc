/*
 * One atomic pointer holds the entry; release and acquire show its readers everything written
 * before it was set.
 */
#include "log/core_log.h"

#include <atomic>

namespace {
std::atomic<DvrEventCallback> coreLogEntry{nullptr};
}  // namespace

DvrEventCallback CoreLogEntry() { return coreLogEntry.load(std::memory_order_acquire); }

void SetCoreLogEntry(DvrEventCallback entry) {
  coreLogEntry.store(entry, std::memory_order_release);
}
