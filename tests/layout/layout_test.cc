// Run-time side of the plugin layout checks: C and C++ must agree on every
// record, and the macros must give what the pointer width calls for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "ipc/framing.h"
#include "plugin_api/dvr_parent.h"
#include "plugin_api/dvr_plugin.h"
#include "tests/layout/layout_c.h"

namespace {

TEST(LayoutRecords, CAndCppAgreeOnEverySize) {
#define LAYOUT_CPP_SIZE_ENTRY(type) {#type, sizeof(type)},
  const LayoutRecordSize cpp_sizes[] = {LAYOUT_RECORDS(LAYOUT_CPP_SIZE_ENTRY)};
#undef LAYOUT_CPP_SIZE_ENTRY
  ASSERT_EQ(layout_c_size_count, std::size(cpp_sizes));
  for (size_t i = 0; i < layout_c_size_count; ++i) {
    SCOPED_TRACE(cpp_sizes[i].name);
    EXPECT_STREQ(layout_c_sizes[i].name, cpp_sizes[i].name);
    EXPECT_EQ(layout_c_sizes[i].size, cpp_sizes[i].size);
  }
}

TEST(LayoutIoctl, DataBlockSizeFollowsPointerWidth) {
  const uint32_t expected = sizeof(void*) == 4 ? 16u : 20u;
  EXPECT_EQ(DVR_IOCTL_BLOCK_SIZE_DATA, expected);
  EXPECT_EQ(layout_c_ioctl_block_size_data(), expected);
}

// The data model each target is built with, from its architecture and not
// from the pointer width the header keys on: armhf is ILP32, and arm64 is LP64
// like x86_64, so a plugin built for either 64-bit target has x86_64's layout.
enum class DataModel { kUnknown, kIlp32, kLp64 };
#if defined(__x86_64__) || defined(__aarch64__)
constexpr DataModel kTargetModel = DataModel::kLp64;
#elif defined(__arm__)
constexpr DataModel kTargetModel = DataModel::kIlp32;
#else
constexpr DataModel kTargetModel = DataModel::kUnknown;
#endif

TEST(LayoutTarget, RecordsWithPointersHaveTheTargetsSizes) {
  if (kTargetModel == DataModel::kUnknown) GTEST_SKIP() << "no data model known for this target";
  const bool lp64 = kTargetModel == DataModel::kLp64;
  EXPECT_EQ(sizeof(void*), lp64 ? 8u : 4u);
  struct Case {
    const char* name;
    size_t ilp32;
    size_t lp64;
  };
  const Case cases[] = {
      {"_EventParmsIn", 184, 192}, {"_WriteParmsIn", 192, 200}, {"_LoadParmsIn", 24, 32},
      {"_ReadParmsIn", 28, 40},    {"_IoctlParmsIn", 28, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayoutRecordSize* found = nullptr;
    for (size_t i = 0; i < layout_c_size_count; ++i)
      if (std::string(layout_c_sizes[i].name) == c.name) found = &layout_c_sizes[i];
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, lp64 ? c.lp64 : c.ilp32);
  }
}

TEST(LayoutLevelIndex, TakesBits16To27) {
  struct Case {
    uint32_t id;
    uint32_t index;
  };
  const Case cases[] = {
      {DVR_ID_CORE, 0}, {0x0A010000u, 0xA01}, {0x00FF0000u, 255}, {DVR_ID_NEVER_CLOSED, 0x47},
      {0x0000FFFFu, 0}, {0xFFFFFFFFu, 0xFFF}, {0xF0010000u, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id);
    EXPECT_EQ(DVR_LEVEL_INDEX(c.id), c.index);
  }
  // The argument is taken as unsigned: a negative int gives no sign bits.
  EXPECT_EQ(DVR_LEVEL_INDEX(-1), 0xFFFu);
  EXPECT_EQ(DVR_LEVEL_INDEX(INT32_MIN), 0u);
}

// The parents' header: four little-endian words, whatever the target's byte
// order, read alike by C, by C++ and by the core's own framing.
TEST(LayoutParentPacket, HeaderIsFourLittleEndianWordsInCAndCpp) {
  const uint8_t expected[16] = {0x00, 0x00, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12,
                                0xF0, 0xDE, 0xBC, 0x9A, 0x3C, 0x2D, 0x1E, 0x0F};
  uint8_t bytes[16] = {};
  DvrPacketHeader back{};
  layout_c_packet_header(bytes, &back);
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
  const DvrPacketHeader cpp = DvrGetPacketHeader(expected);
  const ipc::PacketHeader core = ipc::ReadHeader(expected);
  for (const DvrPacketHeader& h :
       {back, cpp, DvrPacketHeader{core.length, core.target, core.type, core.reserved}}) {
    EXPECT_EQ(h.length, LAYOUT_PACKET_LENGTH);
    EXPECT_EQ(h.target, LAYOUT_PACKET_TARGET);
    EXPECT_EQ(h.type, LAYOUT_PACKET_TYPE);
    EXPECT_EQ(h.tag, LAYOUT_PACKET_TAG);
  }
}

// The target word made from an ID or from its level index picks that ID's
// plugin in the core, and no plugin of the next level index.
TEST(LayoutParentPacket, TargetOfAnIdPicksThatIdsPluginOnly) {
  for (const uint32_t id :
       {0x00040000u, 0x00040003u, 0x00100000u, 0x0A01FFFFu, 0x0FFF0000u, 0xF0010000u}) {
    SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << id);
    const uint32_t target = DVR_TARGET_OF_ID(id);
    EXPECT_EQ(layout_c_target_of_id(id), target);
    EXPECT_EQ(layout_c_target_of_level(DVR_LEVEL_INDEX(id)), target);
    EXPECT_EQ(DVR_LEVEL_OF_TARGET(target), DVR_LEVEL_INDEX(id));
    EXPECT_TRUE(ipc::TargetSelects(target, id));
    EXPECT_TRUE(ipc::TargetSelects(target | 0xFFFFFu, id));
    EXPECT_FALSE(ipc::TargetSelects(target, id + 0x10000u));
  }
  EXPECT_EQ(DVR_TARGET_OF_ID(0x00040000u), 0x00400000u);
}

// The event fields carry the same names in _EventParmsIn and _WriteParmsIn.
template <typename Record>
void ExpectFilledByC(const Record& r) {
  EXPECT_EQ(r.size, sizeof(Record));
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.len, LAYOUT_LEN);
  EXPECT_EQ(r.data, layout_c_payload());
  EXPECT_EQ(r.providerID, LAYOUT_PROVIDER_ID);
  EXPECT_EQ(r.requestID, LAYOUT_REQUEST_ID);
  EXPECT_EQ(r.eventType, LAYOUT_EVENT_TYPE);
  EXPECT_EQ(r.flags, LAYOUT_FLAGS);
  EXPECT_EQ(r.logLevel, LAYOUT_LOG_LEVEL);
  EXPECT_EQ(+r.keyFrame, +LAYOUT_KEY_FRAME);
  // Unary + prints the bytes as numbers rather than characters.
  for (size_t i = 0; i < sizeof(r.extra0); ++i)
    EXPECT_EQ(+r.extra0[i], +LAYOUT_EXTRA0_BYTE(i)) << i;
  for (size_t i = 0; i < sizeof(r.extra1); ++i)
    EXPECT_EQ(+r.extra1[i], +LAYOUT_EXTRA1_BYTE(i)) << i;
  for (size_t i = 0; i < sizeof(r.extra2); ++i)
    EXPECT_EQ(+r.extra2[i], +LAYOUT_EXTRA2_BYTE(i)) << i;
}

TEST(LayoutFilledInC, EventReadsBackInCpp) {
  _EventParmsIn event;
  layout_c_fill_event(&event);
  ExpectFilledByC(event);
}

TEST(LayoutFilledInC, WriteReadsBackInCpp) {
  _WriteParmsIn write;
  layout_c_fill_write(&write);
  ExpectFilledByC(write);
  EXPECT_EQ(write.reserved0, 0u);
  for (uint8_t b : write.reserved1) EXPECT_EQ(+b, 0);
}

// The core may build a Write record by copying an event's bytes from len on:
// that holds only if both tails match byte for byte, padding included.
TEST(LayoutFilledInC, WriteTailIsTheEventTail) {
  _EventParmsIn event;
  _WriteParmsIn write;
  layout_c_fill_event(&event);
  layout_c_fill_write(&write);
  const size_t event_from = offsetof(_EventParmsIn, len);
  const size_t write_from = offsetof(_WriteParmsIn, len);
  ASSERT_EQ(sizeof(event) - event_from, sizeof(write) - write_from);
  EXPECT_EQ(
      std::memcmp(reinterpret_cast<const char*>(&event) + event_from,
                  reinterpret_cast<const char*>(&write) + write_from, sizeof(event) - event_from),
      0);
}

}  // namespace
