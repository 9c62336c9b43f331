// The status report of the event path, and grouped number formatting.
#include <locale>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/dvrcore.h"

namespace {

constexpr size_t kTopHolders = 5;

}  // namespace

std::string FormatGroupedIn(const char* localeName, int64_t value) {
  std::ostringstream text;
  try {
    text.imbue(std::locale(localeName));
  } catch (const std::runtime_error&) {
    // No such locale on this system: the classic locale, plain digits.
  }
  text << value;
  return text.str();
}

std::string FormatGrouped(int64_t value) { return FormatGroupedIn("en_US.UTF-8", value); }

void InsertTopHolder(std::vector<HolderCount>& top, HolderCount entry) {
  auto at = top.begin();
  while (at != top.end() && at->second >= entry.second) ++at;
  top.insert(at, entry);
  if (top.size() > kTopHolders) top.pop_back();
}

void WriteStatusReport(dvrcore& core, size_t entriesLeft, uint32_t eventCount) {
  CORE_LOG(25,
           "core event queue size: %zu, throttledframes:[v:%s a:%s], events:%s, refblks: %s (%s "
           "bytes)",
           entriesLeft, FormatGrouped(core.droppedVideoFrames.load()).c_str(),
           FormatGrouped(core.droppedAudioFrames.load()).c_str(), FormatGrouped(eventCount).c_str(),
           FormatGrouped(core.leakTable.blockCount()).c_str(),
           FormatGrouped(core.leakTable.byteCount()).c_str());

  std::vector<HolderCount> top;
  top.reserve(kTopHolders + 1);
  for (const auto& entry : core.leakTable.HolderHistogram()) InsertTopHolder(top, entry);
  std::ostringstream list;
  list.imbue(std::locale::classic());
  bool first = true;
  for (const auto& [holder, count] : top) {
    if (!first) list << ", ";
    first = false;
    list << std::hex << holder << ":" << std::dec << count;
  }
  CORE_LOG(25, "Top - %s", list.str().c_str());
}
