/*
 * Builds report text from what is still held: one function writes a line per block with its
 * holders, the other walks the unloaded plugins and looks up each ID in the totals, so the order
 * of the plugin list decides the order of the lines.
 */
#include "monitor/leak_report.h"

#include <cstdio>
#include <locale>
#include <sstream>

std::string LeakReportText(const std::vector<HeldPayload>& held) {
  std::ostringstream text;
  // Keeps the digit grouping of a global locale out of the hex IDs.
  text.imbue(std::locale::classic());
  for (const auto& block : held) {
    text << "address " << block.payload << " leaked by plugins [";
    for (size_t i = 0; i < block.holders.size(); ++i) {
      // Holders 0x10000 and 0x20000 print as 10000,20000; the base goes back to decimal after each
      // one.
      text << (i ? "," : "") << std::hex << block.holders[i] << std::dec;
    }
    text << "]\n";
  }
  return text.str();
}

std::vector<std::string> LeakSummaryLines(const std::vector<UnloadedPlugin>& plugins,
                                          const std::unordered_map<uint32_t, HeldTotals>& held) {
  std::vector<std::string> lines;
  for (const auto& plugin : plugins) {
    const auto it = held.find(plugin.id);
    // An entry with zero blocks counts as holding nothing, like a missing one.
    if (it == held.end() || it->second.blocks == 0) continue;
    const HeldTotals& totals = it->second;
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", plugin.id);
    const bool one = totals.blocks == 1;
    lines.push_back(plugin.fileName + " (ID " + id + ") still held " +
                    std::to_string(totals.blocks) + (one ? " payload (" : " payloads (") +
                    std::to_string(totals.bytes) + " bytes) when it was unloaded: it kept " +
                    (one ? "it and never released it" : "them and never released them") +
                    "; a plugin sends one release event (its own ID, the pointer it was given) "
                    "for each payload it keeps, before its Unload returns");
  }
  return lines;
}
