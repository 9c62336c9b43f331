// The status report of the event path, and grouped number formatting.
#include <locale>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/dvrcore.h"

std::string FormatGrouped(int64_t value) {
  std::ostringstream text;
  try {
    text.imbue(std::locale("en_US.UTF-8"));
  } catch (const std::runtime_error&) {
    // No such locale on this system: plain digits.
  }
  text << value;
  return text.str();
}

void WriteStatusReport(dvrcore& core, size_t entriesLeft, uint32_t eventCount) {
  CORE_LOG(25, "core event queue size: %zu, throttledframes:[v:%s a:%s], events:%s, refblks: %s (%s bytes)",
           entriesLeft, FormatGrouped(core.droppedVideoFrames.load()).c_str(),
           FormatGrouped(core.droppedAudioFrames.load()).c_str(), FormatGrouped(eventCount).c_str(),
           FormatGrouped(core.leakTable.blockCount()).c_str(),
           FormatGrouped(core.leakTable.byteCount()).c_str());

  std::vector<std::pair<uint32_t, uint32_t>> top;
  for (const auto& entry : core.leakTable.HolderHistogram()) {
    auto at = top.begin();
    while (at != top.end() && at->second >= entry.second) ++at;
    top.insert(at, entry);
    if (top.size() > 5) top.pop_back();
  }
  std::ostringstream list;
  list.imbue(std::locale::classic());
  for (const auto& [holder, count] : top) {
    if (list.tellp() > 0) list << ", ";
    list << std::hex << holder << ":" << std::dec << count;
  }
  CORE_LOG(25, "Top - %s", list.str().c_str());
}
