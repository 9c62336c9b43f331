// The shutdown of the table: the early removal, the closing order, the
// shutdown lines written to the side log plugin, the joins, Unload, and the
// closing of libraries, also while a request thread is inside one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/host/host_fixture.h"

namespace hosttest {
namespace {

using namespace std::chrono_literals;

// The names the fake side log library exports, handed to AddFake by OpenSide. Write is the one the
// tests read back, through Fakes().Written() and Fakes().Calls("Write").
constexpr const char* kSideEntries[] = {"Load", "Unload", "Open", "Close",
                                        "Read", "Write",  "IOCTL"};

// Tests build their table in one of two ways: AddPlugin and LoadPlugins run the real loading path,
// while FakeRecord skips it and appends a ready record, which allows duplicate names and exact
// masks. Both ways meet in the closing order checked here: larger class-0x20 mask first, then name
// ascending, then table order.
class ClosingTest : public HostTest {
 protected:
  // A side log plugin served by a fake that records every Write.
  std::unique_ptr<PluginInfo> OpenSide() {
    const auto path =
        AddFake("side.so", {std::begin(kSideEntries), std::end(kSideEntries)}, "elsewhere");
    auto side = std::make_unique<PluginInfo>(path.string(), stubEventCallback, HostClock());
    // ASSERT_NE needs a function returning void, so a library that did not load is recorded as a
    // failure here and the helper goes on.
    EXPECT_NE(side->handle, nullptr);
    side->Open(1);
    return side;
  }

  // Settings whose class-0x20 mask (the sixth) is `mask`.
  static std::string Masks(const std::string& mask) {
    // Nine masks, one per event class bit: the sixth has index 5, and 1 << 5 is 0x20. FakeRecord
    // sets the same slot as eventMasks[5].
    return "masks 0 0 0 0 0 " + mask + " 0 0 0\n";
  }

  // A hand-built table record with a fake library of its own and Unload.
  PLUGININFO FakeRecord(const std::string& name, uint32_t id, uint32_t class20Mask) {
    // The counter makes the third argument differ from record to record (fake1, fake2 and so on),
    // so that a test can add same.so several times and still get separate libraries.
    const auto path = AddFake(name, {"Unload"}, "fake" + std::to_string(++fakes_));
    PLUGININFO record;
    // The handle comes from the spy, which is how a later close of this library shows up in
    // Closed() and ClosedCount().
    record.handle = spy_.FakeHandle(path.string());
    record.Unload = FakeEntry("Unload");
    record.fileName = name;
    record.loadOut.ID = id;
    record.loadOut.eventMasks[5] = class20Mask;
    return record;
  }

 private:
  int fakes_ = 0;
};

TEST_F(ClosingTest, ClosesAndUnloadsInClosingOrderWhileWorkersRun) {
  // Workers stay inside until Close, so the table is sorted while their
  // thread objects are joinable.
  AddPlugin("c.so", "id 0x00010000\nworker 1\nworker wait_close\n" + Masks("0x1"));
  // The top bit is set on purpose. Compared as signed, 0xFFFFFFFF would be -1 and b.so would close
  // last, behind Z.so with the largest signed value; compared as unsigned it closes first.
  AddPlugin("b.so", "id 0x00020000\nworker 1\nworker wait_close\n" + Masks("0xFFFFFFFF"));
  AddPlugin("a.so", "id 0x00030000\nworker 1\nworker wait_close\n" + Masks("0x1"));
  AddPlugin("Z.so", "id 0x00040000\n" + Masks("0x7FFFFFFF"));
  LoadPlugins(*core_);
  // Loading sorts by byte value, whatever the order of the AddPlugin calls: 'Z' (0x5A) comes
  // before 'a' (0x61).
  ASSERT_EQ(TableNames(), (std::vector<std::string>{"Z.so", "a.so", "b.so", "c.so"}));
  auto side = OpenSide();

  ClosePlugins(*core_, *side);
  // ClosePlugins reorders the table itself, and UnloadPlugins then walks it in that order. a.so
  // and c.so share the mask 0x1, so their names decide.
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"b.so", "Z.so", "a.so", "c.so"}));
  UnloadPlugins(*core_, *side);
  EXPECT_TRUE(core_->plugins.MainThread().empty());

  std::vector<std::string> closes, unloads;
  for (const auto& line : Journal()) {
    // A journal line starts with the plugin's file name, up to the first space, followed by the
    // call.
    const std::string name = line.substr(0, line.find(' '));
    if (line.find(" Close ") != std::string::npos) closes.push_back(name);
    if (line.find(" Unload ") != std::string::npos) unloads.push_back(name);
  }
  const std::vector<std::string> order = {"b.so", "Z.so", "a.so", "c.so"};
  EXPECT_EQ(closes, order);
  EXPECT_EQ(unloads, order);
  EXPECT_EQ(spy_.Closed(), order);
  // Two passes: every Close comes before the first join, so a worker that waits for Close can end.
  // Then each plugin is joined, unloaded and its library closed before the next one's turn. Z.so
  // has no worker and so no join line.
  EXPECT_EQ(
      Fakes().Written(),
      (std::vector<std::string>{
          "calling close for b.so", "calling close for Z.so", "calling close for a.so",
          "calling close for c.so", "joining workerthread for b.so", "calling Unload for b.so",
          "unloading object b.so", "calling Unload for Z.so", "unloading object Z.so",
          "joining workerthread for a.so", "calling Unload for a.so", "unloading object a.so",
          "joining workerthread for c.so", "calling Unload for c.so", "unloading object c.so"}));
}

TEST_F(ClosingTest, RecordsEqualInBothKeysKeepTheirTableOrder) {
  {
    core_->plugins.Append(FakeRecord("same.so", 0x00010000, 0x4));
    core_->plugins.Append(FakeRecord("other.so", 0x00020000, 0x4));
    core_->plugins.Append(FakeRecord("same.so", 0x00030000, 0x4));
    core_->plugins.Append(FakeRecord("same.so", 0x00040000, 0x8));
  }
  auto side = OpenSide();

  ClosePlugins(*core_, *side);

  std::vector<uint32_t> ids;
  for (const PLUGININFO& plugin : core_->plugins.MainThread()) ids.push_back(plugin.ID());
  // 0x00040000 has mask 0x8 and goes first although it was appended last. Among the three with
  // 0x4, other.so sorts before same.so, and the two same.so records stay in append order,
  // 0x00010000 before 0x00030000. An unstable sort could swap those two.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x00040000, 0x00020000, 0x00010000, 0x00030000}));
}

TEST_F(ClosingTest, JoinsReaderThenWorkerJustBeforeUnload) {
  AddPlugin("both.so", "id 0x00010000\nworker 1\nreads 1\nworker wait_close\nreader wait_close\n");
  // This worker and the reader below do not wait for Close and may have ended long before it. A
  // std::thread that has ended stays joinable until joined, so their join lines are expected all
  // the same.
  AddPlugin("worker.so", "id 0x00020000\nworker 1\n");
  AddPlugin("reader.so", "id 0x00030000\nreads 1\n");
  LoadPlugins(*core_);
  OpenPlugins(*core_);
  // Workers already run once LoadPlugins returns; readers need this call of their own, without
  // which no readthread line would appear.
  StartAsyncReaders(*core_);
  auto side = OpenSide();

  ClosePlugins(*core_, *side);
  UnloadPlugins(*core_, *side);

  EXPECT_EQ(Fakes().Written(), (std::vector<std::string>{
                                   "calling close for both.so", "calling close for reader.so",
                                   "calling close for worker.so", "joining readthread for both.so",
                                   "joining workerthread for both.so", "calling Unload for both.so",
                                   "unloading object both.so", "joining readthread for reader.so",
                                   "calling Unload for reader.so", "unloading object reader.so",
                                   "joining workerthread for worker.so",
                                   "calling Unload for worker.so", "unloading object worker.so"}));
  // The threads had ended before Unload.
  const int unload = JournalIndex("both.so Unload");
  ASSERT_GE(unload, 0);
  EXPECT_LT(JournalIndex("both.so ReadDone"), unload);
  EXPECT_LT(JournalIndex("both.so WorkerDone"), unload);
  // A missing line gives a negative index, which would pass the two "less than unload" checks
  // above, so the presence of both lines is checked too.
  EXPECT_GE(JournalIndex("both.so ReadDone"), 0);
  EXPECT_GE(JournalIndex("both.so WorkerDone"), 0);
}

TEST_F(ClosingTest, ShutdownLinesAreLevel100LogWritesOfTheCore) {
  AddPlugin("a.so", "id 0x00010000\n");
  LoadPlugins(*core_);
  auto side = OpenSide();

  ClosePlugins(*core_, *side);

  const auto writes = Fakes().Calls("Write");
  // UnloadPlugins is not called, so the one plugin's close line is the only Write.
  ASSERT_EQ(writes.size(), 1u);
  _WriteParmsIn in;
  std::memcpy(&in, writes[0].in.data(), sizeof in);
  EXPECT_EQ(in.size, sizeof(_WriteParmsIn));
  EXPECT_EQ(in.version, 1u);
  // The length leaves out the terminator: 22 for this text, with the zero byte following it.
  EXPECT_EQ(in.len, std::string("calling close for a.so").size());
  EXPECT_TRUE(writes[0].zeroTerminated);
  EXPECT_EQ(in.providerID, DVR_ID_CORE);
  EXPECT_EQ(in.eventType, DVR_EVENT_LOG);
  EXPECT_EQ(in.flags, DVR_FLAG_LOG_MESSAGE);
  EXPECT_EQ(in.logLevel, 100);
  // Every other byte is zero.
  in.size = in.version = in.len = in.providerID = in.eventType = in.flags = 0;
  in.logLevel = 0;
  // The pointer differs from run to run and is cleared like the fields checked above. The memcmp
  // then covers whatever is left of the struct, padding included.
  in.data = nullptr;
  const std::vector<uint8_t> zeros(sizeof in, 0);
  EXPECT_EQ(std::memcmp(&in, zeros.data(), sizeof in), 0);
  const _WriteParmsOut out{24, 1, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(writes[0].out.data(), &out, sizeof out), 0);
}

TEST_F(ClosingTest, FailingCloseAndUnloadAreLoggedAndTheLibraryStillClosed) {
  // Close fails with both a result and an error; Unload returns 0 but leaves an error. Together
  // with y.so, whose Unload returns -7 with error 0, this shows that either value being nonzero is
  // enough for a log line.
  AddPlugin("x.so", "id 0x00010000\nclose_result 3\nclose_error 4\nunload_error 9\n");
  AddPlugin("y.so", "id 0x00020000\nunload_result -7\n");
  AddPlugin("ok.so", "id 0x00030000\n");
  LoadPlugins(*core_);
  auto side = OpenSide();

  ClosePlugins(*core_, *side);
  UnloadPlugins(*core_, *side);

  EXPECT_GE(core_->IndexOf(0, "plugin x.so close returned 3 error 4"), 0);
  EXPECT_GE(core_->IndexOf(0, "plugin x.so unload returned 0 error 9"), 0);
  EXPECT_GE(core_->IndexOf(0, "plugin y.so unload returned -7 error 0"), 0);
  std::vector<std::string> failures;
  for (const auto& line : core_->Lines()) {
    if (line.text.find(" returned ") != std::string::npos) failures.push_back(line.text);
  }
  // Two from x.so (Close and Unload) and one from y.so (Unload).
  EXPECT_EQ(failures.size(), 3u);  // nothing for ok.so, nor for y.so's Close
  EXPECT_EQ(spy_.ClosedCount("x.so"), 1);
  EXPECT_EQ(spy_.ClosedCount("y.so"), 1);
}

TEST_F(ClosingTest, Id470000IsUnloadedButItsLibraryNeverClosed) {
  AddPlugin("keep.so", "id 0x00470000\n");
  AddPlugin("other.so", "id 0x00010000\n");
  LoadPlugins(*core_);
  auto side = OpenSide();

  ClosePlugins(*core_, *side);
  UnloadPlugins(*core_, *side);

  EXPECT_EQ(Journal("keep.so", "Unload").size(), 1u);
  EXPECT_EQ(spy_.ClosedCount("keep.so"), 0);
  EXPECT_EQ(spy_.ClosedCount("other.so"), 1);
  const auto lines = Fakes().Written();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "calling Unload for keep.so"), lines.end());
  // The "unloading object" line goes with the closing of the library, so it must be missing here
  // along with the close itself.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "unloading object keep.so"), lines.end());
}

TEST_F(ClosingTest, WithoutASideLogPluginEverythingIsStillClosedAndUnloaded) {
  AddPlugin("a.so", "id 0x00010000\nworker 1\nworker wait_close\nclose_result 2\n");
  LoadPlugins(*core_);
  // No plugin of this name was added, so the load fails and the handle stays null. The shutdown
  // must run its full course with such a side plugin.
  PluginInfo none((dir_ / "plugins" / "LogPI.so").string(), stubEventCallback, HostClock());
  ASSERT_EQ(none.handle, nullptr);

  ClosePlugins(*core_, none);
  UnloadPlugins(*core_, none);

  EXPECT_TRUE(core_->plugins.MainThread().empty());
  EXPECT_EQ(Journal("a.so", "Unload").size(), 1u);
  EXPECT_EQ(spy_.ClosedCount("a.so"), 1);
  // Failures go to the core's own log, so they are kept even when the shutdown lines have nowhere
  // to go.
  EXPECT_GE(core_->IndexOf(0, "plugin a.so close returned 2 error 0"), 0);
}

TEST_F(ClosingTest, EarlyRemovalTakesDownId80000AloneAndQuietly) {
  AddPlugin("a.so", "id 0x00010000\n");
  // The worker waits for Close, so joining it first would hang. The nonzero close result would be
  // logged by ClosePlugins; here the count of core lines must not change.
  AddPlugin("e.so", "id 0x00080000\nworker 1\nworker wait_close\nreads 1\nclose_result 1\n");
  AddPlugin("z.so", "id 0x00020000\n");
  LoadPlugins(*core_);
  StartAsyncReaders(*core_);
  const size_t linesBefore = core_->Lines().size();

  RemoveEarlyPlugin(*core_);

  EXPECT_EQ(TableNames(), (std::vector<std::string>{"a.so", "z.so"}));
  const int close = JournalIndex("e.so Close");
  ASSERT_GE(close, 0);
  EXPECT_LT(close, JournalIndex("e.so WorkerDone"));
  EXPECT_LT(JournalIndex("e.so WorkerDone"), JournalIndex("e.so Unload"));
  EXPECT_LT(JournalIndex("e.so ReadDone"), JournalIndex("e.so Unload"));
  EXPECT_EQ(spy_.Closed(), std::vector<std::string>{"e.so"});
  EXPECT_EQ(core_->Lines().size(), linesBefore);
  EXPECT_TRUE(Journal("a.so", "Close").empty());

  RemoveEarlyPlugin(*core_);  // none left: nothing happens
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"a.so", "z.so"}));
  EXPECT_EQ(spy_.Closed().size(), 1u);
}

TEST_F(ClosingTest, LibraryIsNotUnloadedOrClosedWhileARequestThreadIsInside) {
  {
    core_->plugins.Append(FakeRecord("busy.so", 0x00010000, 0));
    // A reader that has ended, so that the unload logs where it is.
    core_->plugins.MainThread().back().reader = std::thread([] {});
  }
  // Taken from the record now, because UnloadPlugins removes the record from the table while this
  // test still has to call Leave.
  const auto users = core_->plugins.MainThread().back().users;
  users->Enter();  // a request thread is inside Read
  auto side = OpenSide();

  std::atomic<bool> done{false};
  // UnloadPlugins blocks until Leave is called, so it runs on its own thread and leaves this one
  // free to look at the state in between.
  std::thread unloader([&] {
    UnloadPlugins(*core_, *side);
    done = true;
  });
  // Bounded wait until the unload has reached this plugin.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto reached = [] {
    const auto lines = Fakes().Written();
    return std::find(lines.begin(), lines.end(), "joining readthread for busy.so") != lines.end();
  };
  while (!reached() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // FAIL returns from the test, and destroying a std::thread that is still joinable ends the
  // process. Leave must come before the join, or the join would wait forever.
  if (!reached()) {
    users->Leave();
    unloader.join();
    FAIL() << "the unload never reached busy.so";
  }
  // Give a wrong implementation time to go on; a right one stays put.
  std::this_thread::sleep_for(200ms);
  // EXPECT rather than ASSERT from here to the join: an early return would skip Leave and destroy
  // the running thread object.
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(Fakes().Calls("Unload").empty());
  EXPECT_EQ(spy_.ClosedCount("busy.so"), 0);
  {
    // The record has left the table: no new request thread can find it.
    EXPECT_TRUE(core_->plugins.ReadLocked(
        [](const std::vector<PLUGININFO>& records) { return records.empty(); }));
  }

  // The last user leaving lets the unload go on; after the join, Unload and the library close must
  // each have happened exactly once.
  users->Leave();
  unloader.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(Fakes().Calls("Unload").size(), 1u);
  EXPECT_EQ(spy_.ClosedCount("busy.so"), 1);
}

}  // namespace
}  // namespace hosttest
