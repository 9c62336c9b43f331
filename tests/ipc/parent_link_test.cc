// The parent link as the core process speaks it, with a socketpair parent:
// identification, stop, packets to plugins by target, packets to the parent
// and their bound, bad lengths, the loss of the link before and after a
// stop, and what the core accepts as a link.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

using namespace std::string_literals;

constexpr const char* kStarted = "successfully started core version";
constexpr const char* kDisconnected = "rovazer ipc pipe disconnected";
constexpr const char* kSleeping = "sleeping for one minute to allow active watchdogs to expire...";
constexpr const char* kDropped = "packets for the parent dropped";

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The results of a plugin's sends for the parent, in order.
std::vector<std::string> SendResults(const CoreProcess& core, const std::string& plugin) {
  std::vector<std::string> results;
  for (const auto& sent : core.Journal("sent", plugin)) {
    if (sent.Get("what") == "parent") results.push_back(sent.Get("result"));
  }
  return results;
}

// The payloads of a plugin's "Packet" journal lines, in order.
std::vector<std::string> Payloads(const CoreProcess& core, const std::string& plugin) {
  std::vector<std::string> payloads;
  for (const auto& line : core.Journal("Packet", plugin)) payloads.push_back(line.Get("payload"));
  return payloads;
}

TEST(ParentLink, IdentificationEndsTheWaitAndBackgroundSilencesTheConsole) {
  const struct {
    std::vector<std::string> fields;
    bool printed;
  } cases[] = {
      {{"stand-in", "9.1", "Background:true"}, false},
      {{"stand-in", "9.1", "Background:truex"}, true},
      {{"stand-in", "9.1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.size() == 3 ? c.fields[2] : "two fields");
    CoreProcess core;
    core.AddPlugin("a.so", "id 0x10000\n");
    core.Start({.parent = true, .terminal = true});
    ASSERT_TRUE(core.Identify(c.fields));
    // Well before the 10-second wait for the identification would end.
    ASSERT_TRUE(core.WaitForJournal("a.so Open", 8s));
    ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
    ASSERT_EQ(core.Wait(), 0);
    EXPECT_EQ(core.Console().find(kStarted) != std::string::npos, c.printed) << core.Console();
  }
}

TEST(ParentLink, StopPacketEndsTheRunWithoutThePause) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  ASSERT_TRUE(core.WaitForConsole(kStarted));
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(10s), 0);
  EXPECT_EQ(core.Console().find("rovazer ipc pipe disconnected"), std::string::npos);
  EXPECT_EQ(core.Journal("Unload", "a.so").size(), 1u);
}

TEST(ParentLink, PacketsReachTheFirstPluginTheirTargetSelectsInOrder) {
  CoreProcess core;
  core.AddPlugin("b.so", "id 0x00050000\n");
  core.AddPlugin("c.so", "id 0x00040003\n");
  core.AddPlugin("d.so", "id 0x00040000\n");
  core.Start({.parent = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  // Two packets in one send; a 40-byte packet as 24 + 16 bytes; a type-7
  // packet of exactly 16 bytes, which is a plugin's packet too.
  ASSERT_TRUE(
      core.SendToCore(Packet(0x00400000, 100, "first") + Packet(0x00400000, 100, "second")));
  const std::string forty = Packet(0x00412345, 100, std::string(24, 'x'));
  ASSERT_TRUE(core.SendToCore(forty.substr(0, 24)));
  ASSERT_TRUE(core.SendToCore(forty.substr(24)));
  ASSERT_TRUE(core.SendToCore(Packet(0x00500000, 7, "")));
  ASSERT_TRUE(core.SendToCore(Packet(0x00900000, 100, "nobody")));
  ASSERT_TRUE(core.WaitUntil([&] { return core.Journal("Packet").size() == 4; }));
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(), 0);

  EXPECT_EQ(Payloads(core, "c.so"),
            (std::vector<std::string>{"first", "second", std::string(24, 'x')}));
  EXPECT_TRUE(Payloads(core, "d.so").empty());
  const auto bare = core.Journal("Packet", "b.so");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].Get("header"), "16,0x500000,7,0");
  EXPECT_EQ(bare[0].Get("length"), "16");
  EXPECT_EQ(core.Journal("Packet", "c.so")[2].Get("header"), "40,0x412345,100,0");
}

TEST(ParentLink, BadLengthsAreLoggedAndSurvived) {
  CoreProcess core;
  core.AddPlugin("d.so", "id 0x00040000\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  for (uint32_t length : {0u, 15u, 65537u}) {
    ASSERT_TRUE(core.SendToCore(Declaring(length, Packet(0x00400000, 100, "bad"))));
  }
  ASSERT_TRUE(core.SendToCore(Packet(0x00400000, 100, "good")));
  ASSERT_TRUE(core.WaitForJournal("payload=good"));
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(), 0);
  const std::string console = core.Console();
  size_t count = 0;
  for (size_t at = console.find("bad ipc packet length"); at != std::string::npos;
       at = console.find("bad ipc packet length", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Payloads(core, "d.so"), std::vector<std::string>{"good"});
}

TEST(ParentLink, PacketsToTheParentLeaveInOrderSplitAt65536) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\nopen parent 100000\nopen parent 10\nopen parent 70000\n");
  core.Start({.parent = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  ASSERT_TRUE(core.WaitUntil([&] { return core.Journal("sent", "a.so").size() == 3; }));
  std::vector<std::string> packets;
  ASSERT_TRUE(core.WaitUntil([&] {
    for (auto& packet : core.ReceiveFromCore(100ms)) packets.push_back(std::move(packet));
    return packets.size() >= 5;
  }));
  std::vector<size_t> sizes;
  for (const auto& packet : packets) sizes.push_back(packet.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 34464, 10, 65536, 4464}));
  for (const auto& packet : packets) EXPECT_EQ(packet, std::string(packet.size(), 'P'));
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(), 0);
}

// A record of 0 bytes on a seq-packet socket reads as the end of the stream:
// an empty packet is refused and never written, and the link goes on.
TEST(ParentLink, AnEmptyPacketForTheParentIsRefusedAndTheLinkStays) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\nopen parent 0\nopen parent 10\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  ASSERT_TRUE(core.WaitUntil([&] { return SendResults(core, "a.so").size() == 2; }));
  EXPECT_EQ(SendResults(core, "a.so"), (std::vector<std::string>{"1", "0"}));
  std::vector<size_t> sizes;
  for (const auto& packet : core.ReceiveFromCore(5s)) sizes.push_back(packet.size());
  EXPECT_EQ(sizes, std::vector<size_t>{10});
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_EQ(Count(core.Console(), kDisconnected), 0u);
}

// A parent that does not read: what waits for it is bounded at 4 MiB. Each
// packet from the parent makes a.so send 100 packets of 64 KiB (6.25 MiB)
// from its IOCTL, on the I/O thread, so that nothing is written meanwhile;
// b.so sends one packet just over the bound and one of exactly the bound.
TEST(ParentLink, PacketsForAParentThatDoesNotReadAreRefusedAtTheBound) {
  constexpr size_t kPacket = 65536;
  constexpr size_t kFit = 64;  // 64 * 64 KiB = 4 MiB
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\npacket parent 65536 100\n");
  core.AddPlugin("b.so", "id 0x00050000\npacket parent 4194305\npacket parent 4194304\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  ASSERT_TRUE(core.WaitForConsole(kStarted));

  // Reads until `count` packets have come, each of 64 KiB.
  const auto drain = [&core](size_t count) {
    std::vector<std::string> got;
    core.WaitUntil(
        [&] {
          for (auto& packet : core.ReceiveFromCore(100ms)) got.push_back(std::move(packet));
          return got.size() >= count;
        },
        30s);
    EXPECT_EQ(got.size(), count);
    for (const auto& packet : got) EXPECT_EQ(packet, std::string(kPacket, 'P'));
  };
  const auto round = [&core](const std::string& plugin, uint32_t target, size_t sends) {
    const size_t before = SendResults(core, plugin).size();
    EXPECT_TRUE(core.SendToCore(Packet(target, 100, "go")));
    EXPECT_TRUE(core.WaitUntil([&] { return SendResults(core, plugin).size() == before + sends; }));
    const auto all = SendResults(core, plugin);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };

  {
    SCOPED_TRACE("one packet over the bound, then one of the bound");
    EXPECT_EQ(round("b.so", 0x00500000, 2), (std::vector<std::string>{"1", "0"}));
    drain(kFit);
    EXPECT_TRUE(core.WaitUntil([&] { return Count(core.Console(), kDropped) == 1; }));
  }
  size_t accepted = 0;
  {
    SCOPED_TRACE("a parent that does not read: the bound, then refusals");
    std::vector<std::string> want(kFit, "0");
    want.resize(100, "1");
    EXPECT_EQ(round("a.so", 0x00400000, 100), want);
    accepted += kFit;
    EXPECT_TRUE(core.WaitUntil([&] { return Count(core.Console(), kDropped) == 2; }));
  }
  {
    SCOPED_TRACE("still not reading: only what the socket took has made room");
    const auto results = round("a.so", 0x00400000, 100);
    const size_t ok = static_cast<size_t>(std::count(results.begin(), results.end(), "0"));
    EXPECT_LT(ok, 100u - kFit);
    EXPECT_EQ(std::count(results.begin(), results.end(), "1"),
              static_cast<std::ptrdiff_t>(100 - ok));
    accepted += ok;
  }
  {
    SCOPED_TRACE("the parent reads again: everything accepted arrives, and packets flow");
    drain(accepted);
    std::vector<std::string> want(kFit, "0");
    want.resize(100, "1");
    EXPECT_EQ(round("a.so", 0x00400000, 100), want);
    // One line per episode: the second round gave none.
    EXPECT_TRUE(core.WaitUntil([&] { return Count(core.Console(), kDropped) == 3; }));
  }
  // The stop with 4 MiB still waiting for the parent.
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_EQ(Count(core.Console(), kDropped), 3u);
}

TEST(ParentLink, TheLinkIsNotInheritedByWhatPluginsStart) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\nopen fdflags 7\n");
  core.Start({.parent = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  ASSERT_TRUE(core.WaitForJournal("a.so fdflags"));
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(), 0);
  const auto flags = core.Journal("fdflags", "a.so");
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].Get("open"), "1");
  EXPECT_EQ(flags[0].Get("cloexec"), "1");
}

TEST(ParentLink, ALinkThatIsNotASeqPacketSocketIsRefused) {
  CoreProcess core;
  core.Start({.parent = true, .parentSocketType = SOCK_STREAM});
  EXPECT_EQ(core.Wait(), 2);
  EXPECT_EQ(core.Stderr(), "failed to initialize core\n");
}

// The parent closes its end: the two lines, then a minute's pause before the
// teardown, then exit 0.
TEST(ParentLink, LosingTheLinkPausesAMinuteBeforeTheTeardown) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  ASSERT_TRUE(core.WaitForConsole(kStarted));
  core.CloseParent();
  ASSERT_TRUE(
      core.WaitForConsole("sleeping for one minute to allow active watchdogs to expire..."));
  const std::string console = core.Console();
  EXPECT_LT(console.find("rovazer ipc pipe disconnected"), console.find("sleeping for one minute"));
  // Well inside the minute: the dispatch loop has ended, the plugins are
  // not closed yet.
  ASSERT_TRUE(core.WaitForConsole("stopping core version"));
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(core.Running());
  EXPECT_TRUE(core.Journal("Close", "a.so").empty());
  ASSERT_EQ(core.Wait(90s), 0);
  EXPECT_EQ(core.Journal("Close", "a.so").size(), 1u);
}

// The link lost after the stop was requested (a parent that stops the core
// and then closes its end) adds no minute: the loss is logged and the
// teardown goes on. a.so's Close takes two seconds, so that the I/O thread
// still runs when the parent closes.
TEST(ParentLink, ALinkLostAfterTheStopAddsNoMinute) {
  const struct {
    const char* label;
    bool signal;  // SIGTERM, else the stop packet
  } cases[] = {{"SIGTERM, then the close once the teardown has begun", true},
               {"the stop packet and the close right after it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CoreProcess core;
    core.AddPlugin("a.so", "id 0x10000\nclose sleep_ms 2000\n");
    core.Start({.parent = true, .terminal = true});
    ASSERT_TRUE(core.Identify({"stand-in", "1"}));
    ASSERT_TRUE(core.WaitForConsole(kStarted));
    if (c.signal) {
      core.Signal(SIGTERM);
      ASSERT_TRUE(core.WaitForConsole("stopping core version"));
    } else {
      ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
    }
    core.CloseParent();
    ASSERT_EQ(core.Wait(30s), 0);
    const std::string console = core.Console();
    EXPECT_EQ(Count(console, kDisconnected), 1u) << console;
    EXPECT_EQ(Count(console, "sleeping for one minute"), 0u) << console;
    EXPECT_EQ(core.Journal("Unload", "a.so").size(), 1u);
  }
}

// A parent that closes its end at once, before it has identified itself:
// the link is lost first, so the minute is kept; start-up still completes.
TEST(ParentLink, AParentThatClosesAtOnceStillGetsTheMinute) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\n");
  core.Start({.parent = true, .terminal = true});
  core.CloseParent();
  ASSERT_TRUE(core.WaitForConsole(kSleeping, 20s));
  ASSERT_TRUE(core.WaitForConsole("stopping core version", 20s));
  EXPECT_LT(core.Console().find(kDisconnected), core.Console().find(kSleeping));
  EXPECT_EQ(core.Journal("Open", "a.so").size(), 1u);
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(core.Running());
  EXPECT_TRUE(core.Journal("Close", "a.so").empty());
  ASSERT_EQ(core.Wait(90s), 0);
  EXPECT_EQ(core.Journal("Close", "a.so").size(), 1u);
}

}  // namespace
}  // namespace coretest
