// Decimal numbers with digit grouping, as the status report and the slow
// write message print them. Any thread.
#pragma once

#include <cstdint>
#include <string>

// Decimal text of `value`, grouped in threes with "," under "en_US.UTF-8"
// when the system has that locale (created afresh on each call), plain
// digits otherwise.
std::string FormatGrouped(int64_t value);
// The same under the named locale; plain digits when it cannot be created.
std::string FormatGroupedIn(const char* localeName, int64_t value);
