// The plugin shutdown as the core process runs it: the early removal, the
// side log plugin and its lines, closing and unloading, and a request thread
// that is still inside a library when the shutdown starts.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

constexpr const char* kStarted = "successfully started core version";

// The texts of the side log plugin's Write calls (spaces journal as '_').
std::vector<std::string> SideLines(const CoreProcess& core) {
  std::vector<std::string> texts;
  for (const auto& line : core.Journal("Write", "LogPI.so")) texts.push_back(line.Get("text"));
  return texts;
}

std::string Masks(const std::string& class20) { return "masks 0 0 0 0 0 " + class20 + " 0 0 0\n"; }

// Starts the core, waits until it runs, stops it with SIGTERM and expects a
// clean exit.
void RunAndStop(CoreProcess& core) {
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForConsole(kStarted, 20s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
}

TEST(PluginShutdown, WritesEveryStepToTheSideLogPluginInOrder) {
  CoreProcess core;
  core.AddPlugin("c.so", "id 0x00010000\n" + Masks("0x1"));
  core.AddPlugin("b.so",
                 "id 0x00020000\nworker 1\nreads 1\nworker wait_close\nreader wait_close\n" +
                     Masks("0xFFFFFFFF"));
  core.AddPlugin("a.so", "id 0x00030000\n" + Masks("0x1"), "protected-plugins");
  core.AddPlugin("keep.so", "id 0x00470000\n");
  core.AddPlugin("LogPI.so", "id 0x00110000\n");
  ASSERT_NO_FATAL_FAILURE(RunAndStop(core));

  EXPECT_EQ(
      SideLines(core),
      (std::vector<std::string>{
          "calling_close_for_b.so", "calling_close_for_a.so", "calling_close_for_c.so",
          "calling_close_for_LogPI.so", "calling_close_for_keep.so", "joining_readthread_for_b.so",
          "joining_workerthread_for_b.so", "calling_Unload_for_b.so", "unloading_object_b.so",
          "calling_Unload_for_a.so", "unloading_object_a.so", "calling_Unload_for_c.so",
          "unloading_object_c.so", "calling_Unload_for_LogPI.so", "unloading_object_LogPI.so",
          "calling_Unload_for_keep.so", "Plugins_unloaded"}));
  for (const auto& line : core.Journal("Write", "LogPI.so")) {
    EXPECT_EQ(line.Get("provider"), "0x80000000") << line.text;
    EXPECT_EQ(line.Get("type"), "0x40") << line.text;
    EXPECT_EQ(line.Get("flags"), "0x2") << line.text;
    EXPECT_EQ(line.Get("level"), "100") << line.text;
    EXPECT_EQ(line.Get("len"), std::to_string(line.Get("text").size())) << line.text;
  }

  // The table plugins were closed and unloaded in the closing order.
  const auto journal = core.Journal();
  std::vector<std::string> closes, unloads;
  for (const auto& line : journal) {
    if (line.what == "Close" && line.plugin != "LogPI.so") closes.push_back(line.plugin);
    if (line.what == "Unload" && line.plugin != "LogPI.so") unloads.push_back(line.plugin);
  }
  EXPECT_EQ(closes, (std::vector<std::string>{"b.so", "a.so", "c.so", "keep.so"}));
  EXPECT_EQ(unloads, (std::vector<std::string>{"b.so", "a.so", "c.so", "keep.so"}));

  // LogPI.so: the table instance, then the side instance loaded with a null
  // core and opened with mode 1 before its first line, closed and unloaded
  // after the last.
  const auto loads = core.Journal("Load", "LogPI.so");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].Get("core"), "set");
  EXPECT_EQ(loads[1].Get("core"), "null");
  const auto opens = core.Journal("Open", "LogPI.so");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].Get("mode"), "0");
  EXPECT_EQ(opens[1].Get("mode"), "1");
  int sideOpen = -1, firstWrite = -1, lastWrite = -1, lastClose = -1, lastUnload = -1;
  for (int i = 0; i < static_cast<int>(journal.size()); ++i) {
    if (journal[i].plugin != "LogPI.so") continue;
    if (journal[i].what == "Open") sideOpen = i;
    if (journal[i].what == "Write" && firstWrite < 0) firstWrite = i;
    if (journal[i].what == "Write") lastWrite = i;
    if (journal[i].what == "Close") lastClose = i;
    if (journal[i].what == "Unload") lastUnload = i;
  }
  EXPECT_LT(sideOpen, firstWrite);
  EXPECT_LT(lastWrite, lastClose);
  EXPECT_LT(lastClose, lastUnload);
  EXPECT_EQ(core.Journal("Write", "LogPI.so").back().Get("len"), "16");
}

TEST(PluginShutdown, Id80000IsTakenDownBeforeTheSideLogPluginLoads) {
  CoreProcess core;
  core.AddPlugin("early.so", "id 0x00080000\nworker 1\nworker wait_close\n" + Masks("0xFF"));
  core.AddPlugin("a.so", "id 0x00010000\n");
  core.AddPlugin("LogPI.so", "id 0x00110000\n");
  ASSERT_NO_FATAL_FAILURE(RunAndStop(core));

  const auto journal = core.Journal();
  const int close = IndexOf(journal, "Close", "early.so");
  const int unload = IndexOf(journal, "Unload", "early.so");
  int sideLoad = -1;
  for (int i = 0, loads = 0; i < static_cast<int>(journal.size()); ++i) {
    if (journal[i].plugin == "LogPI.so" && journal[i].what == "Load" && ++loads == 2) sideLoad = i;
  }
  ASSERT_GE(close, 0);
  EXPECT_LT(close, IndexOf(journal, "WorkerDone", "early.so"));
  EXPECT_LT(IndexOf(journal, "WorkerDone", "early.so"), unload);
  EXPECT_LT(unload, sideLoad);
  EXPECT_EQ(core.Journal("Close", "early.so").size(), 1u);
  EXPECT_EQ(SideLines(core),
            (std::vector<std::string>{"calling_close_for_LogPI.so", "calling_close_for_a.so",
                                      "calling_Unload_for_LogPI.so", "unloading_object_LogPI.so",
                                      "calling_Unload_for_a.so", "unloading_object_a.so",
                                      "Plugins_unloaded"}));
}

// The parent's stop, then a packet for 0x00080000 whose IOCTL takes a second:
// the early removal closes that plugin while the I/O thread is inside it, and
// must not unload the library before the call has returned. The dispatch
// loop is held in a Write until the IOCTL has begun, so that the removal
// cannot come first.
TEST(PluginShutdown, Id80000StaysLoadedWhileTheIOThreadIsInsideItsIoctl) {
  CoreProcess core;
  core.AddPlugin("early.so", "id 0x00080000\npacket touch inside\npacket sleep_ms 1000\n");
  core.AddPlugin("a.so", "id 0x00010000\nopen event 0x8 0 8\n");
  core.AddPlugin("held.so",
                 "id 0x00020000\nwrites 1\nmasks 0 0 0 0xFFFFFFFF 0 0 0 0 0\n"
                 "write wait_file inside\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.Identify({"stand-in", "1"}));
  ASSERT_TRUE(core.WaitForConsole(kStarted, 20s));
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "") + Packet(0x00800000, 100, "slow")));
  ASSERT_EQ(core.Wait(30s), 0);

  const auto journal = core.Journal();
  const int packet = IndexOf(journal, "Packet", "early.so");
  const int done = IndexOf(journal, "PacketDone", "early.so");
  ASSERT_GE(packet, 0);
  ASSERT_GT(done, packet);
  EXPECT_GE(IndexOf(journal, "Close", "early.so"), 0);
  EXPECT_LT(done, IndexOf(journal, "Unload", "early.so"));
  EXPECT_TRUE(core.Journal("AfterUnload").empty());
  const auto waited = core.Journal("waited", "held.so");
  ASSERT_FALSE(waited.empty());
  EXPECT_EQ(waited[0].Get("found"), "1");
  EXPECT_EQ(core.Journal("Unload", "a.so").size(), 1u);
}

TEST(PluginShutdown, WithoutLogPIThePluginsAreStillClosedAndUnloaded) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00010000\nworker 1\nworker wait_close\nwrites 1\n");
  core.AddPlugin("b.so", "id 0x00020000\nreads 1\nreader wait_close\nclose_result 4\n");
  ASSERT_NO_FATAL_FAILURE(RunAndStop(core));

  EXPECT_TRUE(core.Journal("Write").empty());
  for (const char* name : {"a.so", "b.so"}) {
    EXPECT_EQ(core.Journal("Close", name).size(), 1u) << name;
    EXPECT_EQ(core.Journal("Unload", name).size(), 1u) << name;
  }
}

TEST(PluginShutdown, RequestThreadLeavesTheLibraryBeforeItIsUnloaded) {
  CoreProcess core;
  // asker.so opens first and sends read request 7; server.so serves it on a
  // request thread that is still inside Read when the shutdown reaches it.
  core.AddPlugin("asker.so", "id 0x00010000\nopen request 7 0x4 0 8\n");
  core.AddPlugin("server.so", "id 0x00020000\nreads 1\nrequest sleep_ms 4000\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForJournal("server.so Read size=", 20s));
  ASSERT_TRUE(core.WaitUntil(
      [&] {
        for (const auto& line : core.Journal("Read", "server.so")) {
          if (line.Get("req") == "7") return true;
        }
        return false;
      },
      20s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(30s), 0);

  const auto journal = core.Journal();
  int readDone = -1;
  for (int i = 0; i < static_cast<int>(journal.size()); ++i) {
    if (journal[i].plugin == "server.so" && journal[i].what == "ReadDone" &&
        journal[i].Get("req") == "7") {
      readDone = i;
    }
  }
  ASSERT_GE(readDone, 0);
  EXPECT_LT(readDone, IndexOf(journal, "Unload", "server.so"));
}

// A LogPI.so whose ID is not 0x00080000 is still in the table when the side
// log plugin is loaded from the same file: the side instance must be its
// own, so that the table's instance (here with a worker still running across
// its Close) never gets a second Load, Open with mode 1, or calls after its
// Unload.
TEST(PluginShutdown, SideLogPluginIsItsOwnInstanceWhileTheTableHoldsTheFile) {
  CoreProcess core;
  core.AddPlugin("LogPI.so", "id 0x00110000\nworker 1\nworker wait_close\n");
  core.AddPlugin("a.so", "id 0x00010000\n");
  ASSERT_NO_FATAL_FAILURE(RunAndStop(core));

  const auto loads = core.Journal("Load", "LogPI.so");
  ASSERT_EQ(loads.size(), 2u);
  for (const auto& load : loads) EXPECT_EQ(load.Get("loads"), "1") << load.text;
  EXPECT_EQ(loads[1].Get("core"), "null");
  EXPECT_TRUE(core.Journal("AfterUnload").empty());
  EXPECT_EQ(SideLines(core).back(), "Plugins_unloaded");
  EXPECT_EQ(core.Journal("Unload", "LogPI.so").size(), 2u);
}

// A request thread whose previous payload is kept by a plugin that never
// releases it waits inside the core; the stop must end that wait, or the
// teardown would wait for that thread for ever.
TEST(PluginShutdown, StopEndsARequestThreadWaitingForARelease) {
  CoreProcess core;
  core.AddPlugin("asker.so", "id 0x00010000\nopen request 9 0x4 0 0\n");
  core.AddPlugin(
      "server.so",
      "id 0x00020000\nreads 1\nrequest event 0x8 0 16 0 9\nrequest event 0x8 0 16 0 9\n");
  core.AddPlugin("keeper.so", "id 0x00030000\nwrites 1\nkeep 1\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForJournal("keeper.so Write", 20s));
  ASSERT_TRUE(core.WaitForJournal("server.so sent what=event type=0x8 req=9 result=0", 20s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(30s), 0);

  std::vector<std::string> results;
  for (const auto& sent : core.Journal("sent", "server.so")) results.push_back(sent.Get("result"));
  EXPECT_EQ(results, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(core.Journal("Write", "keeper.so").size(), 1u);
}

}  // namespace
}  // namespace coretest
