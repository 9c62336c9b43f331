// Record helpers for tests that check the exact bytes a plugin was handed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace coretest {

// A record with every byte 0, padding included.
template <typename Record>
Record Zero() {
  Record record;
  std::memset(&record, 0, sizeof record);
  return record;
}

// Expects `bytes` to be exactly the bytes of `expected`.
template <typename Record>
void ExpectRecord(const std::vector<uint8_t>& bytes, const Record& expected, const char* what) {
  ASSERT_EQ(bytes.size(), sizeof(Record)) << what;
  EXPECT_EQ(std::memcmp(bytes.data(), &expected, sizeof(Record)), 0) << what;
}

}  // namespace coretest
