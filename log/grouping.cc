#include "log/grouping.h"

#include <locale>
#include <sstream>
#include <stdexcept>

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
