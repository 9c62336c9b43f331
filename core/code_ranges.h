// Which plugin's code holds an address: the executable segments of every
// loaded plugin library, by file name, in a table of fixed size that a
// fatal-signal handler reads.
//
// Threads: Add and Remove from any thread, one at a time (they take a lock of
// their own); Find from any thread and from a signal handler: it takes no
// lock, allocates nothing and calls nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/sync.h"

// One executable segment: [begin, end).
struct CodeRange {
  uintptr_t begin;
  uintptr_t end;
};

class CodeRangeTable {
 public:
  static constexpr int kLibraries = 256;
  static constexpr int kRangesPerLibrary = 4;
  static constexpr size_t kNameRoom = 96;  // longer names are cut

  // What Find reports of the library holding an address.
  struct Found {
    char name[kNameRoom];
    uintptr_t base;  // the library's load bias, to give the address inside it
  };

  // Records the ranges of the library `key` (its loader handle) under
  // `name`, with its load bias `base`. At most kRangesPerLibrary ranges are
  // kept. A key recorded already only counts one more holder (the loader
  // hands one library out twice); Remove must then be called as often.
  // False when the table is full or `count` is 0: nothing is recorded.
  bool Add(const void* key, const char* name, uintptr_t base, const CodeRange* ranges, int count)
      EXCLUDES(writers_);
  // Drops one holder of `key`; the last clears its entry, which Find never
  // reports again. Call it before the library is unmapped. No effect for a
  // key that is not recorded.
  void Remove(const void* key) EXCLUDES(writers_);
  // Async-signal-safe. Fills `found` with the library whose ranges hold
  // `address`; false when none does. An entry changing while it is read is
  // not reported.
  bool Find(uintptr_t address, Found& found) const;

 private:
  struct Entry {
    // Even while the entry is stable, odd while it is being written.
    std::atomic<uint32_t> sequence{0};
    std::atomic<const void*> key{nullptr};  // null: free
    std::atomic<uintptr_t> base{0};
    std::atomic<int> count{0};
    std::atomic<uintptr_t> begin[kRangesPerLibrary]{};
    std::atomic<uintptr_t> end[kRangesPerLibrary]{};
    std::atomic<char> name[kNameRoom]{};
  };
  static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
                std::atomic<char>::is_always_lock_free &&
                std::atomic<uint32_t>::is_always_lock_free &&
                std::atomic<const void*>::is_always_lock_free);

  void Write(Entry& entry, const void* key, const char* name, uintptr_t base,
             const CodeRange* ranges, int count) REQUIRES(writers_);

  Mutex writers_;
  Entry entries_[kLibraries];  // written with writers_ held, read without a lock
  int holders_[kLibraries] GUARDED_BY(writers_) = {};
};

// The process's table of plugin code, filled by the plugin host at every
// library open and read by the fatal-signal report.
CodeRangeTable& PluginCodeRanges();
