#include "monitor/leak_report.h"

#include <locale>
#include <sstream>

std::string LeakReportText(const std::vector<HeldPayload>& held) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  for (const auto& block : held) {
    text << "address " << block.payload << " leaked by plugins [";
    for (size_t i = 0; i < block.holders.size(); ++i) {
      text << (i ? "," : "") << std::hex << block.holders[i] << std::dec;
    }
    text << "]\n";
  }
  return text.str();
}
