// The parent link's packets as bytes: framing over split and joined reads,
// bad lengths, the identification fields, the target rule.
#include "ipc/framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/packets.h"

namespace {

using coretest::Declaring;
using coretest::Packet;

// Feeds `reads` one after the other into a receive buffer as the link's
// reads would, and answers what the framing delivered: each packet as its
// payload text, and "!" for each bad length.
std::vector<std::string> Frame(const std::vector<std::string>& reads,
                               uint32_t* leftOver = nullptr) {
  std::vector<uint8_t> buffer(ipc::kMaxPacket);
  uint32_t fill = 0;
  std::vector<std::string> seen;
  for (const std::string& read : reads) {
    std::memcpy(buffer.data() + fill, read.data(), read.size());
    fill += static_cast<uint32_t>(read.size());
    ipc::TakePackets(
        buffer.data(), fill,
        [&](const uint8_t* packet, uint32_t length) {
          EXPECT_EQ(ipc::ReadHeader(packet).length, length);
          seen.emplace_back(reinterpret_cast<const char*>(packet) + 16, length - 16);
        },
        [&] { seen.push_back("!"); });
  }
  if (leftOver != nullptr) *leftOver = fill;
  return seen;
}

TEST(Framing, PacketsOverSplitAndJoinedReads) {
  const std::string a = Packet(1, 100, "alpha");
  const std::string b = Packet(2, 100, std::string(24, 'b'));  // 40 bytes in all
  const std::string c = Packet(3, 100, "");                    // header only
  const struct {
    const char* label;
    std::vector<std::string> reads;
    std::vector<std::string> seen;
    uint32_t left;
  } cases[] = {
      {"one per read", {a, b}, {"alpha", std::string(24, 'b')}, 0},
      {"two in one read, in order", {a + b}, {"alpha", std::string(24, 'b')}, 0},
      {"40 bytes as 24 + 16", {b.substr(0, 24), b.substr(24)}, {std::string(24, 'b')}, 0},
      {"nothing until the rest", {b.substr(0, 24)}, {}, 24},
      {"a header cut in two", {a.substr(0, 7), a.substr(7)}, {"alpha"}, 0},
      {"a packet and a part", {a + b.substr(0, 30)}, {"alpha"}, 30},
      {"the part completed with the next",
       {a + b.substr(0, 30), b.substr(30) + c},
       {"alpha", std::string(24, 'b'), ""},
       0},
      {"byte by byte", {}, {}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<std::string> reads = k.reads;
    std::vector<std::string> seen = k.seen;
    if (reads.empty()) {  // byte by byte
      for (char ch : a + c) reads.emplace_back(1, ch);
      seen = {"alpha", ""};
    }
    uint32_t left = 99;
    EXPECT_EQ(Frame(reads, &left), seen);
    EXPECT_EQ(left, k.left);
  }
}

TEST(Framing, ALengthThatCannotBeAPacketDropsWhatIsBuffered) {
  const std::string good = Packet(1, 100, "good");
  for (uint32_t length : {0u, 1u, 15u, 65537u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    uint32_t left = 99;
    // The bad header and what follows it in the same read are dropped; the
    // next read frames again.
    EXPECT_EQ(Frame({Declaring(length, Packet(1, 100, "bad")) + good, good}, &left),
              (std::vector<std::string>{"!", "good"}));
    EXPECT_EQ(left, 0u);
  }
  // A packet before the bad one in the same read is still delivered.
  EXPECT_EQ(Frame({good + Declaring(15, Packet(1, 100, ""))}),
            (std::vector<std::string>{"good", "!"}));
  // The largest length is a packet.
  const std::string biggest = Packet(1, 100, std::string(65536 - 16, 'x'));
  EXPECT_EQ(Frame({biggest}).size(), 1u);
}

TEST(Framing, IdentificationFields) {
  using namespace std::string_literals;
  const struct {
    std::string payload;
    const char* file;
    const char* version;
    int background;  // -1: unchanged (no third field)
  } cases[] = {
      {"A\0B\0Background:true"s, "A", "B", 1},
      {"A\0B\0Background:truex"s, "A", "B", 0},
      {"A\0B\0"s, "A", "B", 0},  // the NUL at the end makes an empty third field
      {"A\0B"s, "A", "B", -1},
      {"A"s, "A", nullptr, -1},
      {"A\0B\0Background:true\0more"s, "A", "B", 1},
      {"\0\0"s, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto id = ipc::ParseIdentification(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                             c.payload.size());
    ASSERT_TRUE(id.file.has_value());
    EXPECT_EQ(*id.file, c.file);
    EXPECT_EQ(id.version.has_value(), c.version != nullptr);
    if (c.version != nullptr && id.version) {
      EXPECT_EQ(*id.version, c.version);
    }
    EXPECT_EQ(id.background.has_value(), c.background >= 0);
    if (c.background >= 0 && id.background) {
      EXPECT_EQ(*id.background, c.background == 1);
    }
  }
}

TEST(Framing, TargetSelectsByLevelIndex) {
  const struct {
    uint32_t target;
    uint32_t id;
    bool selected;
  } cases[] = {
      {0x00400000, 0x00040000, true},
      {0x00400000, 0x00040003, true},
      {0x00400000, 0x00050000, false},
      {0x004ABCDE, 0x00040000, true},  // bits 0..19 ignored
      {0xFFF00000, 0x0FFF0000, true},
      {0x00000000, 0x80000000, true},  // bits 28..31 of the ID shift out
      {0x00100000, 0x00000000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc::TargetSelects(c.target, c.id), c.selected)
        << std::hex << c.target << " " << c.id;
  }
}

}  // namespace
