// The core process under a parent that breaks the packet format: declared
// lengths below 16, above 65,536 and huge, sends longer than any packet,
// headers that claim more or less than was sent, headers dribbled in sends of
// a few bytes, a flood of small packets, a stop in the middle of a flood,
// the link closed in the middle of a packet and an empty send. The test plugins record every packet
// they get whole (the `packets` setting), so what reached them is compared byte for byte with what
// the framing rules say must arrive; between the attacks the core must sit idle, not spin.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

constexpr const char* kStarted = "successfully started core version";
constexpr uint32_t kTargetA = 0x00400000;  // a.so, ID 0x00040000
constexpr uint32_t kTargetB = 0x00500000;  // b.so, ID 0x00050000

std::string P(const std::string& payload) { return Packet(kTargetA, 100, payload); }

// Bytes that differ from offset to offset, so that a shifted or reordered
// piece cannot compare equal.
std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// The packets a plugin recorded, in the order it got them.
std::vector<std::string> Recorded(const CoreProcess& core, const std::string& file) {
  const std::string bytes = core.ReadFile(file);
  std::vector<std::string> packets;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t length = 0;
    for (int b = 0; b < 4; ++b)
      length |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + b])) << (8 * b);
    if (at + 4 + length > bytes.size()) break;  // a record still being written
    packets.push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  return packets;
}

// Compares packet lists and names the first packet that differs, without
// printing 64 KiB of bytes.
void ExpectSamePackets(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    size_t at = 0;
    while (at < got[i].size() && at < want[i].size() && got[i][at] == want[i][at]) ++at;
    ADD_FAILURE() << "packet " << i << ": " << got[i].size() << " bytes, " << want[i].size()
                  << " expected, first difference at byte " << at;
    return;
  }
}

// The CPU time the process has used so far (user + system), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': state is
  // field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  if (values.size() < 13) return -1;
  return static_cast<double>(std::stoull(values[11]) + std::stoull(values[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Over two quiet seconds the core must sleep: a reader that loops on what it
// cannot use burns a whole core's second every second.
void ExpectIdle(const CoreProcess& core) {
  const double before = CpuSeconds(core.pid());
  std::this_thread::sleep_for(2s);
  const double used = CpuSeconds(core.pid()) - before;
  ASSERT_GE(before, 0);
  EXPECT_LT(used, 0.5) << "the core used " << used << " s of CPU in 2 s of quiet";
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A send that blocks longer than this means the core stopped reading.
void BoundSends(const CoreProcess& core) {
  const timeval bound{10, 0};
  setsockopt(core.parentFd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

void StartIdentified(CoreProcess& core) {
  core.Start({.parent = true, .terminal = true});
  BoundSends(core);
  ASSERT_TRUE(core.Identify({"hostile", "1"}));
  ASSERT_TRUE(core.WaitForConsole(kStarted));
}

void StopAndExpectCleanExit(CoreProcess& core) {
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_EQ(core.Journal("Close", "a.so").size(), 1u);
  EXPECT_EQ(core.Journal("Unload", "a.so").size(), 1u);
  EXPECT_NE(core.Console().find("stopping core version"), std::string::npos);
}

TEST(HostileParent, MalformedPacketsAreFramedByTheRulesAndTheLinkRecovers) {
  struct Attack {
    const char* label;
    std::vector<std::string> sends;
    std::vector<std::string> delivered;
    size_t badLengths;
  };
  std::vector<Attack> attacks;

  Attack shortLengths{"declared 0 to 15, a good packet behind each in the same send", {}, {}, 16};
  for (uint32_t length = 0; length < 16; ++length) {
    shortLengths.sends.push_back(Declaring(length, P("bad")) + P("lost with it"));
  }
  attacks.push_back(shortLengths);

  Attack longLengths{"declared above 65,536, huge ones too", {}, {}, 0};
  for (uint32_t length : {65537u, 65552u, 0x00100000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    longLengths.sends.push_back(Declaring(length, P("bad")));
    ++longLengths.badLengths;
  }
  attacks.push_back(longLengths);

  attacks.push_back({"a good packet, then a bad header in the same send",
                     {P("before") + Declaring(3, P(""))},
                     {P("before")},
                     1});

  const std::string largest = P(Pattern(65536 - 16, 1));
  attacks.push_back({"the largest packet, 65,536 bytes", {largest}, {largest}, 0});

  // The socket keeps only what fits the 65,536-byte receive buffer of a
  // send; here that is still too short for the header's claim.
  attacks.push_back(
      {"65,537 bytes declared and sent", {Declaring(65537, P(Pattern(65537 - 16, 2)))}, {}, 1});
  const std::string oversized = Declaring(65536, P(Pattern(100000 - 16, 3)));
  attacks.push_back({"a send of 100,000 bytes: the first 65,536 are its packet",
                     {oversized},
                     {oversized.substr(0, 65536)},
                     0});

  Attack cutHeaders{"a header cut after 1 to 15 bytes", {}, {}, 0};
  for (size_t cut = 1; cut < 16; ++cut) {
    const std::string packet = P("cut after " + std::to_string(cut));
    cutHeaders.sends.push_back(packet.substr(0, cut));
    cutHeaders.sends.push_back(packet.substr(cut));
    cutHeaders.delivered.push_back(packet);
  }
  attacks.push_back(cutHeaders);

  // 120 bytes = 1 + 2 + ... + 15.
  const std::string dribbled = P(Pattern(104, 4));
  Attack dribble{"a packet in sends of 1, 2, ... 15 bytes", {}, {dribbled}, 0};
  for (size_t at = 0, size = 1; at < dribbled.size(); at += size, ++size) {
    dribble.sends.push_back(dribbled.substr(at, size));
  }
  attacks.push_back(dribble);

  // A header that claims more than was sent takes the bytes of the next send
  // as its payload; the packets after it are whole again.
  const std::string claimsMore = Declaring(100, P(std::string(24, 'c')));  // 40 bytes sent
  const std::string swallowed = P(std::string(44, 'w'));                   // the missing 60
  attacks.push_back({"a header claiming 100 with 40 sent takes the next 60-byte packet",
                     {claimsMore, swallowed, P("whole again")},
                     {claimsMore + swallowed, P("whole again")},
                     0});
  const std::string claims56 = Declaring(56, P(std::string(24, 'd')));
  const std::string filler(16, 'f');
  attacks.push_back({"a header claiming 56 with 40 sent takes 16 bytes of the next send",
                     {claims56, filler + P("after the claim")},
                     {claims56 + filler, P("after the claim")},
                     0});

  // A header that claims less than was sent: the rest is read as the next
  // packet, here a header whose length ('eeee') is far too large.
  const std::string claimsLess = Declaring(24, P(std::string(24, 'e')));
  attacks.push_back({"a header claiming 24 with 40 sent: its rest is a bad header",
                     {claimsLess},
                     {claimsLess.substr(0, 24)},
                     1});
  // ... here a piece shorter than a header, which waits for the next send.
  const std::string rejoined = P("rejoined");
  const std::string claims30 = P(std::string(14, 'g'));  // 30 bytes
  attacks.push_back({"a header claiming 30 with 40 sent: its rest starts the next packet",
                     {claims30 + rejoined.substr(0, 10), rejoined.substr(10)},
                     {claims30, rejoined},
                     0});

  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\npackets a.bin\n");
  ASSERT_NO_FATAL_FAILURE(StartIdentified(core));

  std::vector<std::string> expected;
  size_t badLengths = 0;
  for (size_t i = 0; i < attacks.size(); ++i) {
    const Attack& attack = attacks[i];
    SCOPED_TRACE(attack.label);
    for (const auto& bytes : attack.sends) ASSERT_TRUE(core.SendToCore(bytes));
    // Every attack leaves the framing empty: a marker after it arrives whole.
    const std::string marker = P("marker " + std::to_string(i));
    ASSERT_TRUE(core.SendToCore(marker));
    expected.insert(expected.end(), attack.delivered.begin(), attack.delivered.end());
    expected.push_back(marker);
    badLengths += attack.badLengths;
    ASSERT_TRUE(core.WaitUntil([&] { return Recorded(core, "a.bin").size() >= expected.size(); }));
    ExpectSamePackets(Recorded(core, "a.bin"), expected);
    EXPECT_TRUE(core.WaitUntil(
        [&] { return Count(core.Console(), "bad ipc packet length") >= badLengths; }, 5s));
    EXPECT_EQ(Count(core.Console(), "bad ipc packet length"), badLengths);
  }
  ExpectIdle(core);
  ASSERT_NO_FATAL_FAILURE(StopAndExpectCleanExit(core));
  ExpectSamePackets(Recorded(core, "a.bin"), expected);
  EXPECT_TRUE(core.Journal("PacketNotRecorded").empty());
}

TEST(HostileParent, AFloodOfSmallPacketsArrivesWholeInOrderAtItsTargets) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\npackets a.bin\n");
  core.AddPlugin("b.so", "id 0x00050000\npackets b.bin\n");
  ASSERT_NO_FATAL_FAILURE(StartIdentified(core));

  // 100,000 packets of 20 to 48 bytes, one send each, every third one for a
  // plugin that is not there.
  constexpr uint32_t kPackets = 100000;
  std::vector<std::string> forA, forB;
  for (uint32_t i = 0; i < kPackets; ++i) {
    std::string payload(4, '\0');
    for (int b = 0; b < 4; ++b) payload[b] = static_cast<char>(i >> (8 * b));
    payload += Pattern(i % 29, i);
    const uint32_t target = i % 3 == 0 ? kTargetA : i % 3 == 1 ? kTargetB : 0x00900000;
    const std::string packet = Packet(target, 100 + i % 5, payload);
    ASSERT_TRUE(core.SendToCore(packet)) << "send " << i;
    if (target == kTargetA) forA.push_back(packet);
    if (target == kTargetB) forB.push_back(packet);
  }
  ASSERT_TRUE(core.WaitUntil(
      [&] {
        return Recorded(core, "a.bin").size() >= forA.size() &&
               Recorded(core, "b.bin").size() >= forB.size();
      },
      60s));
  ExpectIdle(core);
  ASSERT_NO_FATAL_FAILURE(StopAndExpectCleanExit(core));
  ExpectSamePackets(Recorded(core, "a.bin"), forA);
  ExpectSamePackets(Recorded(core, "b.bin"), forB);
  EXPECT_EQ(Count(core.Console(), "bad ipc packet length"), 0u);
}

// The stop packet in the middle of a flood that goes on after it: every
// packet before the stop is delivered, of those after it the plugin gets an
// in-order prefix, whole, and the core ends its run with 0 while the parent
// still sends.
TEST(HostileParent, AStopInTheMiddleOfAFloodEndsTheRunCleanly) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\npackets a.bin\n");
  ASSERT_NO_FATAL_FAILURE(StartIdentified(core));
  std::vector<std::string> before, after;
  for (uint32_t i = 0; i < 20000; ++i) before.push_back(P("before " + std::to_string(i)));
  for (uint32_t i = 0; i < 200000; ++i) after.push_back(P("after " + std::to_string(i)));
  std::thread parent([&] {
    for (const auto& packet : before) {
      if (!core.SendToCore(packet)) return;
    }
    if (!core.SendToCore(Packet(0, 8, ""))) return;
    // Until the core has gone (or stops reading for the send bound).
    for (const auto& packet : after) {
      if (!core.SendToCore(packet)) return;
    }
  });
  const int exitCode = core.Wait(60s);
  parent.join();
  ASSERT_EQ(exitCode, 0);
  EXPECT_EQ(core.Journal("Unload", "a.so").size(), 1u);

  const auto got = Recorded(core, "a.bin");
  ASSERT_GE(got.size(), before.size());
  ExpectSamePackets({got.begin(), got.begin() + before.size()}, before);
  const std::vector<std::string> late(got.begin() + before.size(), got.end());
  ExpectSamePackets(late, {after.begin(), after.begin() + std::min(late.size(), after.size())});
}

// The parent goes in the middle of a packet: the part is never delivered,
// the loss of the link is logged, the core sleeps through its minute and
// then stops as after any other loss of the link.
TEST(HostileParent, ClosingMidPacketLosesOnlyThePartAndStopsAfterTheMinute) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\npackets a.bin\n");
  ASSERT_NO_FATAL_FAILURE(StartIdentified(core));
  const std::string whole = P("whole");
  const std::string cut = P(std::string(100, 'h'));
  ASSERT_TRUE(core.SendToCore(whole + cut.substr(0, 60)));
  ASSERT_TRUE(core.WaitUntil([&] { return Recorded(core, "a.bin").size() == 1; }));
  core.CloseParent();
  ASSERT_TRUE(
      core.WaitForConsole("sleeping for one minute to allow active watchdogs to expire..."));
  ASSERT_TRUE(core.WaitForConsole("stopping core version"));
  // Within the minute: the closed link must not keep the core busy.
  ExpectIdle(core);
  EXPECT_TRUE(core.Running());
  ASSERT_EQ(core.Wait(90s), 0);
  const std::string console = core.Console();
  EXPECT_EQ(Count(console, "rovazer ipc pipe disconnected"), 1u);
  EXPECT_EQ(Count(console, "bad ipc packet length"), 0u);
  EXPECT_EQ(core.Journal("Close", "a.so").size(), 1u);
  EXPECT_EQ(core.Journal("Unload", "a.so").size(), 1u);
  ExpectSamePackets(Recorded(core, "a.bin"), {whole});
}

// An empty send reads as the end of the stream: the core takes the link for
// lost and closes its end; it does not read on.
TEST(HostileParent, AnEmptySendEndsTheLink) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\npackets a.bin\n");
  ASSERT_NO_FATAL_FAILURE(StartIdentified(core));
  ASSERT_TRUE(core.SendToCore(P("first")));
  ASSERT_TRUE(core.SendToCore(""));
  ASSERT_TRUE(
      core.WaitForConsole("sleeping for one minute to allow active watchdogs to expire..."));
  // The core's end is closed: a send now fails.
  EXPECT_TRUE(core.WaitUntil([&] { return !core.SendToCore(P("too late")); }));
  ExpectIdle(core);
  EXPECT_TRUE(core.Running());
  ExpectSamePackets(Recorded(core, "a.bin"), {P("first")});
}

}  // namespace
}  // namespace coretest
