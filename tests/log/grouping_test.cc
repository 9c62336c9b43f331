// Digit grouping of the status report and the slow-write message.
#include "log/grouping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <locale>

namespace {

TEST(FormatGrouped, GroupsInThreesUnderEnUs) {
  // tools/install-deps.sh generates the locale; without it every count in
  // the report would silently lose its grouping.
  ASSERT_NO_THROW(std::locale("en_US.UTF-8")) << "the en_US.UTF-8 locale is not installed";
  const struct {
    int64_t value;
    const char* grouped;
    const char* plain;
  } cases[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1,000", "1000"},
      {1500, "1,500", "1500"},
      {1234567, "1,234,567", "1234567"},
      {4294967295, "4,294,967,295", "4294967295"},
      {-1500, "-1,500", "-1500"},  // a length taken as signed 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatGrouped(c.value), c.grouped);
    EXPECT_EQ(FormatGroupedIn("en_US.UTF-8", c.value), c.grouped);
    // A system without the locale: plain digits, nothing else changes.
    EXPECT_EQ(FormatGroupedIn("xx_NOWHERE.UTF-8", c.value), c.plain);
    EXPECT_EQ(FormatGroupedIn("C", c.value), c.plain);
  }
}

}  // namespace
