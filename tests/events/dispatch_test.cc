// The dispatch loop: who gets an event and through which entry point, the
// records they get, holds and releases, the level-0 diagnostics.
#include <cstddef>
#include <cstring>
#include <deque>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/events/events_fixture.h"

namespace eventstest {
namespace {

constexpr uint32_t kSender = 0x00090000;

using DispatchLoop = EventsTest;

// StartLoop is not called here, so both events wait in the queue until StopAndDrain stops the core
// and runs the loop on this thread. Every call has then returned before the checks begin.
TEST_F(DispatchLoop, DeliversToMatchingWritersInLoadOrderOneEventAtATime) {
  FakePlugin& a = AddPlugin({"a.so", 0x10000, MasksFor({{0x8, 0x5}})});
  FakePlugin& notWriting = AddPlugin({"nowrites.so", 0x20000, MasksFor({{0x8, 0x5}}), false});
  FakePlugin& c = AddPlugin({"c.so", 0x30000, MasksFor({{0x8, 0x1}})});
  FakePlugin& d = AddPlugin({"d.so", 0x40000, MasksFor({{0x8, 0xFF}})});

  char payload[] = "first";
  _EventParmsIn first = MakeEvent(kSender, 0x8, 0x5, payload, sizeof payload, 0);
  // The fill writes every byte from extra0 to the end of the record, so the named fields below are
  // set after it. The distinct values let the comparison with the received record notice a field
  // that was dropped or moved.
  FillEventSpecificBytes(first, 3);
  first.logLevel = 12;
  first.keyFrame = 1;
  ASSERT_EQ(Send(first), 0);
  ASSERT_EQ(Send(MakeEvent(kSender, 0x8, 0x1)), 0);
  StopAndDrain();  // events queued before the stop are still delivered

  const auto aCalls = a.Calls(), cCalls = c.Calls(), dCalls = d.Calls();
  ASSERT_EQ(aCalls.size(), 2u);
  ASSERT_EQ(cCalls.size(), 1u);  // mask 0x1 lacks bit 0x4 of the first event
  ASSERT_EQ(dCalls.size(), 2u);
  EXPECT_TRUE(notWriting.Calls().empty());

  for (const Call* call : {&aCalls[0], &dCalls[0]}) {
    const _WriteParmsIn& in = call->write;
    EXPECT_EQ(in.size, sizeof(_WriteParmsIn));
    EXPECT_EQ(in.version, 1u);
    EXPECT_EQ(in.reserved0, 0u);
    EXPECT_EQ(std::memcmp(in.reserved1, "\0\0\0\0", 4), 0);
    EXPECT_EQ(in.len, sizeof payload);
    // The length counts the terminating zero: "first" is 6 bytes, and all 6 must arrive.
    EXPECT_EQ(call->payload, std::string("first", sizeof payload));
    EXPECT_NE(in.data, static_cast<void*>(payload));
    // One comparison covers everything from providerID to the end, which works only while the
    // event and write records share the same layout from that field on.
    EXPECT_EQ(std::memcmp(&in.providerID, &first.providerID,
                          sizeof first - offsetof(_EventParmsIn, providerID)),
              0);
    const _WriteParmsOut& out = call->writeOut;
    EXPECT_EQ(out.size, sizeof(_WriteParmsOut));
    EXPECT_EQ(out.version, 1u);
    // Or-ing the fields makes one set bit in one of them fail the check. The fake copied this
    // record before writing its own error and keep, so these are the values the core handed over.
    EXPECT_EQ(out.reserved0 | out.reserved1 | uint32_t(out.error) | out.keep, 0u);
  }
  EXPECT_EQ(aCalls[0].data, dCalls[0].data);  // one copy, shared
  EXPECT_EQ(aCalls[1].data, nullptr);

  // Plugin n+1 after plugin n has returned; event k+1 after event k.
  EXPECT_LT(aCalls[0].end, dCalls[0].begin);
  // Begin and end are drawn from one counter shared by the fakes, so comparing them orders calls
  // across plugins: a and d for the first event, then a, c and d for the second.
  EXPECT_LT(dCalls[0].end, aCalls[1].begin);
  EXPECT_LT(aCalls[1].end, cCalls[0].begin);
  EXPECT_LT(cCalls[0].end, dCalls[1].begin);
  EXPECT_EQ(core->leakTable.blockCount(), 0u);
}

TEST_F(DispatchLoop, FailedWritesAreLoggedAtLevelZeroOnly) {
  // A mask of 0 leaves the array all zero, the same as naming no class. Events sent with flags 0
  // are still delivered to such a plugin, as the calls below show.
  AddPlugin({"ok.so", 0x10000, MasksFor({{0x8, 0}})});
  FakePlugin& negative = AddPlugin({"neg.so", 0x20000, MasksFor({{0x8, 0}})});
  FakePlugin& error = AddPlugin({"err.so", 0x30000, MasksFor({{0x8, 0}})});
  // Accepts writes but has a null Write entry point. The failure is logged as a return of -100
  // with error 0, and the loop goes on to the next plugin.
  AddPlugin({"nowrite.so", 0x40000, MasksFor({{0x8, 0}}), true, false, false});
  // Last in load order, so once its call is recorded the loop has been through the four plugins
  // before it.
  FakePlugin& last = AddPlugin({"last.so", 0x50000, MasksFor({{0x8, 0}})});
  // The two ways to fail are kept apart: this one returns -3 and leaves error at 0, the next
  // returns 0 and sets error to 9. Either alone must be enough for a line.
  negative.writeResult = -3;
  error.writeError = 9;
  char payload[] = "p";
  StartLoop();

  // At the default threshold of 25 nothing is logged.
  ASSERT_EQ(Send(MakeEvent(kSender, 0x8, 0, payload, sizeof payload)), 0);
  ASSERT_TRUE(last.WaitForCalls(Call::Kind::kWrite, 1));
  EXPECT_TRUE(core->LinesStartingWith("plugin ").empty());

  core->logLevels[0] = 0;
  ASSERT_EQ(Send(MakeEvent(kSender, 0x8, 0, payload, sizeof payload)), 0);
  ASSERT_TRUE(last.WaitForCalls(Call::Kind::kWrite, 2));
  StopAndDrain();
  std::vector<std::string> logged;
  for (const LogLine& line : core->Lines()) {
    if (line.text.rfind("plugin ", 0) != 0) continue;
    EXPECT_EQ(line.providerID, kCoreProviderID);
    EXPECT_EQ(line.level, 0);
    logged.push_back(line.text);
  }
  // Only the second event was sent at threshold 0, so there is one line for each failing plugin,
  // in load order. The plugins that returned 0 with error 0 add none.
  EXPECT_EQ(logged, (std::vector<std::string>{"plugin neg.so write returned -3 error 0",
                                              "plugin err.so write returned 0 error 9",
                                              "plugin nowrite.so write returned -100 error 0"}));
  EXPECT_EQ(core->leakTable.blockCount(), 0u);
}

TEST_F(DispatchLoop, ConfigurationGoesToEveryOtherPluginThroughIoctl) {
  FakePlugin& sender = AddPlugin({"sender.so", 0x10000, MasksFor({{0x4, 0x1}})});
  FakePlugin& subscribed = AddPlugin({"sub.so", 0x20000, MasksFor({{0x4, 0x1}})});
  // Subscribes to nothing and does not accept writes, yet configuration must still reach it
  // through its IOCTL entry point.
  FakePlugin& silent = AddPlugin({"silent.so", 0x30000, MasksFor({}), false});
  AddPlugin({"noioctl.so", 0x40000, MasksFor({}), true, false, true, false});
  FakePlugin& failing = AddPlugin({"fail.so", 0x50000, MasksFor({})});
  FakePlugin& keeper = AddPlugin({"keep.so", 0x60000, MasksFor({})});
  failing.ioctlResult = 2;
  failing.ioctlError = 3;
  keeper.keepIoctl = true;
  core->logLevels[0] = 0;
  StartLoop();

  // Without a payload: length 0, and nothing for the core to apply.
  ASSERT_EQ(Send(MakeEvent(0x10000, DVR_EVENT_CONFIG, 0)), 0);
  ASSERT_TRUE(keeper.WaitForCalls(Call::Kind::kIoctl, 1));
  EXPECT_EQ(core->io.poll(), 0u);
  // An Asio context that runs out of work during poll counts as stopped. Without the restart the
  // next poll would return 0 even with the delta posted.
  core->io.restart();

  char delta[] = "<delta/>";
  ASSERT_EQ(Send(MakeEvent(0x10000, DVR_EVENT_CONFIG | 0x4, 0x1, delta, sizeof delta)), 0);
  ASSERT_TRUE(keeper.WaitForCalls(Call::Kind::kIoctl, 2));
  EXPECT_GE(core->io.poll(), 1u);  // the delta was posted to be applied
  StopAndDrain();

  // The sender gets it through Write, and only when it matches.
  ASSERT_EQ(sender.Calls().size(), 1u);
  EXPECT_EQ(sender.Calls()[0].kind, Call::Kind::kWrite);
  EXPECT_EQ(sender.Calls()[0].write.eventType, DVR_EVENT_CONFIG | 0x4);

  for (FakePlugin* other : {&subscribed, &silent, &failing, &keeper}) {
    SCOPED_TRACE(other->fileName);
    const auto calls = other->Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& call : calls) {
      EXPECT_EQ(call.kind, Call::Kind::kIoctl);
      const _IoctlParmsIn& in = call.ioctl;
      EXPECT_EQ(in.size, sizeof(_IoctlParmsIn));
      EXPECT_EQ(in.version, 1u);
      EXPECT_EQ(in.code, DVR_IOCTL_CONFIG);
      EXPECT_EQ(in.blockSize, DVR_IOCTL_BLOCK_SIZE_DATA);
      EXPECT_EQ(in.blockVersion, 1u);
      const _IoctlParmsOut& out = call.ioctlOut;
      EXPECT_EQ(out.size, sizeof(_IoctlParmsOut));
      EXPECT_EQ(out.version, 1u);
      EXPECT_EQ(out.code, DVR_IOCTL_CONFIG);
      // This is the record as it was handed in. The failing plugin's error of 3 and the keeper's
      // keep were written after the copy was taken, so they do not show here.
      EXPECT_EQ(out.error, 0);
      EXPECT_EQ(out.keep, 0u);
      EXPECT_EQ(out.resultSize, 8u);
      EXPECT_EQ(out.resultVersion, 1u);
    }
    EXPECT_EQ(calls[0].ioctl.length, 0u);
    EXPECT_EQ(calls[0].ioctl.data, nullptr);
    EXPECT_EQ(calls[1].ioctl.length, sizeof delta);
    EXPECT_EQ(calls[1].payload, std::string(delta, sizeof delta));
  }

  std::vector<std::string> logged;
  for (const std::string& text : core->LinesStartingWith("plugin ")) logged.push_back(text);
  // Two events and two failing plugins make four lines, grouped by event and in load order within
  // each.
  EXPECT_EQ(logged,
            (std::vector<std::string>{"plugin noioctl.so update config returned -100 error 0",
                                      "plugin fail.so update config returned 2 error 3",
                                      "plugin noioctl.so update config returned -100 error 0",
                                      "plugin fail.so update config returned 2 error 3"}));

  // keep on IOCTL works as on Write.
  EXPECT_EQ(core->leakTable.HolderHistogram(),
            (std::unordered_map<uint32_t, uint32_t>{{0x60000, 1}}));
  Release(0x60000, keeper.Calls()[1].data);
  EXPECT_EQ(core->leakTable.blockCount(), 0u);
}

// More kinds of event (type and flags) than the loop keeps routes for, sent
// round after round with configuration events among them: each kind still
// reaches its own subscriber only, and configuration every plugin but its
// sender.
TEST_F(DispatchLoop, EveryKindOfEventKeepsItsOwnReceiversHoweverManyKindsFlow) {
  // Twelve is also the number of fakes the fixture has entry points for; a larger count makes
  // AddPlugin throw.
  constexpr uint32_t kKinds = 12;
  std::vector<FakePlugin*> plugins;
  for (uint32_t i = 0; i < kKinds; ++i) {
    plugins.push_back(&AddPlugin(
        {"kind" + std::to_string(i) + ".so", 0x10000 * (i + 1), MasksFor({{0x8, 1u << i}})}));
  }
  StartLoop();
  for (int round = 0; round < 3; ++round) {
    // kSender equals the id of plugin 8 (0x10000 * 9), so that plugin gets its own event back
    // through Write. Only configuration leaves Write aside for the plugins that did not send it.
    for (uint32_t i = 0; i < kKinds; ++i) ASSERT_EQ(Send(MakeEvent(kSender, 0x8, 1u << i)), 0);
    ASSERT_EQ(Send(MakeEvent(0x10000 * (round + 1), DVR_EVENT_CONFIG, 0)), 0);
  }
  StopAndDrain();

  for (uint32_t i = 0; i < kKinds; ++i) {
    SCOPED_TRACE(plugins[i]->fileName);
    std::vector<uint32_t> writes;
    for (const Call& call : plugins[i]->CallsOf(Call::Kind::kWrite)) {
      writes.push_back(call.write.flags);
    }
    // Exactly three writes, each with the plugin's own flag: for plugin 2 that is {4, 4, 4}. A
    // route mixed up with another kind's would add a foreign flag or lose one of these.
    EXPECT_EQ(writes, std::vector<uint32_t>(3, 1u << i));
    // One configuration event a round, each from plugin 0, 1 or 2.
    EXPECT_EQ(plugins[i]->CallsOf(Call::Kind::kIoctl).size(), i < 3 ? 2u : 3u);
  }
}

TEST_F(DispatchLoop, KeptPayloadLivesUntilItsReleaseEvent) {
  FakePlugin& keeper = AddPlugin({"keeper.so", 0x10000, MasksFor({{0x8, 0x1}})});
  FakePlugin& reader = AddPlugin({"reader.so", 0x20000, MasksFor({{0x8, 0x1}})});
  keeper.keepWrites = true;
  char kept[] = "keep-me";
  ASSERT_EQ(Send(MakeEvent(kSender, 0x8, 0x1, kept, sizeof kept)), 0);
  ASSERT_EQ(Send(MakeEvent(kSender, 0x10, 0x1)), 0);  // the loop moves on
  StopAndDrain();

  ASSERT_EQ(keeper.Calls().size(), 1u);
  void* data = keeper.Calls()[0].data;
  EXPECT_EQ(reader.Calls()[0].data, data);
  // Both plugins were given the same block, so it counts once, with its 8 bytes including the
  // terminating zero. The reader did not ask to keep it and is no longer a holder.
  EXPECT_EQ(core->leakTable.blockCount(), 1u);
  EXPECT_EQ(core->leakTable.byteCount(), sizeof kept);
  EXPECT_EQ(core->leakTable.HolderHistogram(),
            (std::unordered_map<uint32_t, uint32_t>{{0x10000, 1}}));
  EXPECT_STREQ(static_cast<const char*>(data), "keep-me");

  Release(0x20000, data);  // not a holder any more
  EXPECT_EQ(core->leakTable.blockCount(), 1u);
  // The loop has already ended, so a release has to take effect within the send itself and cannot
  // depend on the queue being served.
  Release(0x10000, data);
  EXPECT_EQ(core->leakTable.blockCount(), 0u);
  EXPECT_EQ(core->leakTable.byteCount(), 0u);
  Release(0x10000, data);  // a second release frees nothing
}

TEST_F(DispatchLoop, PluginsMaySendEventsFromInsideWrite) {
  FakePlugin& first = AddPlugin({"first.so", 0x10000, MasksFor({{0x8, 0x1}})});
  FakePlugin& second = AddPlugin({"second.so", 0x20000, MasksFor({{0x10, 0x1}})});
  std::atomic<int> nested{-9};
  // Runs on the loop's own thread while it is inside Write. A send that waited for the loop to
  // deliver the event would never return. The text is a local array, so its bytes must be copied
  // before Send comes back.
  first.onWrite = [&](const _WriteParmsIn&) {
    char text[] = "nested";
    nested = Send(MakeEvent(0x10000, 0x10, 0x1, text, sizeof text));
    LogMessage(0x10000, CoreEventForwarder, 50, "from inside %s", "Write");
  };
  StartLoop();
  ASSERT_EQ(Send(MakeEvent(kSender, 0x8, 0x1)), 0);
  ASSERT_TRUE(second.WaitForCalls(Call::Kind::kWrite, 1));
  EXPECT_EQ(first.Calls().size(), 1u);
  EXPECT_EQ(second.Calls().size(), 1u);
  // Starts at -9, so 0 shows both that the nested send ran and that it was accepted.
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(second.Calls()[0].payload, std::string("nested", 7));
  EXPECT_EQ(core->LinesStartingWith("from inside Write").size(), 1u);
}

class DispatchTiming : public EventsTest, public ::testing::WithParamInterface<int> {};

TEST_P(DispatchTiming, SlowWriteIsReportedWhenCoreDiagnosticsAreOn) {
  const int threshold = GetParam();
  const bool reported = threshold <= 0;  // -1 (none set) or 0
  core->logLevels[0] = static_cast<int8_t>(threshold);
  // Subscribed to video and to log messages, the core's included.
  FakePlugin& slow = AddPlugin({"slow.so", 0x30000, MasksFor({{0x1, 0}, {0x40, 0x2000002}})});
  // The sleep applies to log events too. If their writes were timed, the log message sent below
  // would produce a second line and break the count.
  slow.writeSleepMs = 7;
  std::vector<char> frame(1500, 'f');
  const char text[] = "plain log line";
  _EventParmsIn message =
      MakeEvent(0x20000, DVR_EVENT_LOG, DVR_FLAG_LOG_MESSAGE, text, sizeof text);
  message.logLevel = 50;
  StartLoop();
  ASSERT_EQ(Send(MakeEvent(0x10000, DVR_EVENT_VIDEO, 0, frame.data(), 1500)), 0);
  ASSERT_EQ(Send(message), 0);
  ASSERT_TRUE(slow.WaitForCalls(Call::Kind::kWrite, 2));
  StopAndDrain();

  // Log events are never timed: one message at most, for the video event.
  const auto lines = core->LinesStartingWith("core write took ");
  ASSERT_EQ(lines.size(), reported ? 1u : 0u);
  if (!reported) return;
  // The provider is printed in hex without a prefix, 0x10000 as 10000, and the length with a
  // thousands separator, 1500 as 1,500.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex("core write took (\\d+)ms, providerID 10000, "
                                          "eventType: 1, len: 1,500 -> slow\\.so")))
      << lines[0];
  // Only a lower bound is checked: sleep_for waits at least the 7 ms asked for, but a busy machine
  // may take longer.
  EXPECT_GE(std::stoll(m[1]), 7);
  for (const LogLine& line : core->Lines()) {
    if (line.text == lines[0]) {
      EXPECT_EQ(line.level, 0);
      EXPECT_EQ(line.providerID, kCoreProviderID);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CoreThreshold, DispatchTiming, ::testing::Values(0, -1, 25),
                         [](const auto& info) {
                           // GoogleTest allows no minus sign in a test name, so -1 becomes None,
                           // while 0 and 25 become Level0 and Level25.
                           return info.param < 0 ? std::string("None")
                                                 : "Level" + std::to_string(info.param);
                         });

TEST_F(DispatchLoop, ConcurrentSendersKeepTheirOrderAndEveryPayloadIsFreed) {
  constexpr int kSenders = 4;
  constexpr int kEach = 300;
  FakePlugin& recorder = AddPlugin({"rec.so", 0x10000, MasksFor({{0x8, 0}})});
  FakePlugin& keeper = AddPlugin({"keeper.so", 0x20000, MasksFor({{0x8, 0}})});
  keeper.keepWrites = true;
  // The keeper hands what it keeps to a thread of its own, which releases it.
  std::mutex keptMutex;
  std::condition_variable keptCond;
  std::deque<void*> kept;
  // The hook runs before the fake sets keep and returns, so the releaser can release a block
  // before the loop has seen that it is kept. The table must cope with that order and still end up
  // empty.
  keeper.onWrite = [&](const _WriteParmsIn& in) {
    std::lock_guard<std::mutex> lock(keptMutex);
    kept.push_back(in.data);
    keptCond.notify_one();
  };
  std::thread releaser([&] {
    for (int released = 0; released < kSenders * kEach; ++released) {
      std::unique_lock<std::mutex> lock(keptMutex);
      // On a timeout the thread gives up, so that the join below ends and the leftover blocks make
      // the test fail.
      if (!keptCond.wait_for(lock, kWait, [&] { return !kept.empty(); })) return;
      void* data = kept.front();
      kept.pop_front();
      // Unlocked before the release, so that the loop's thread is not held up in the hook while
      // the core handles it.
      lock.unlock();
      Release(0x20000, data);
    }
  });
  StartLoop();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      for (int i = 0; i < kEach; ++i) {
        const int tag[2] = {s, i};
        EXPECT_EQ(Send(MakeEvent(0x100000 + (s << 16), 0x8, 0, tag, sizeof tag)), 0);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(recorder.WaitForCalls(Call::Kind::kWrite, kSenders * kEach));
  releaser.join();
  StopAndDrain();

  int next[kSenders] = {};
  for (const Call& call : recorder.Calls()) {
    int tag[2];
    ASSERT_EQ(call.payload.size(), sizeof tag);
    std::memcpy(tag, call.payload.data(), sizeof tag);
    // Order is promised within one sender only. Tags {0,0}, {2,0}, {0,1} pass, while {0,1} ahead
    // of {0,0} fails because next[0] is still 0.
    ASSERT_EQ(tag[1], next[tag[0]]) << "sender " << tag[0];
    ++next[tag[0]];
  }
  EXPECT_EQ(core->leakTable.blockCount(), 0u);
  EXPECT_EQ(core->leakTable.byteCount(), 0u);
}

}  // namespace
}  // namespace eventstest
