// The run of the core process from start to exit: signals, stop requests,
// the drain of queued events and the teardown.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

const std::string kStarted = StartedLine();
const std::string kStopping = StoppingLine();

// Position of `needle` in `text` at or after `from`, npos when absent.
size_t Find(const std::string& text, const std::string& needle, size_t from = 0) {
  return text.find(needle, from);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheRunWithTheFullTeardownAndExitZero) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForConsole(kStarted));
  core.Signal(GetParam());
  ASSERT_EQ(core.Wait(), 0);
  const std::string console = core.Console();
  EXPECT_NE(Find(console, kStopping, Find(console, kStarted)), std::string::npos);
  // The teardown reached the plugin: closed, then unloaded.
  const auto journal = core.Journal();
  const int closed = IndexOf(journal, "Close", "a.so");
  ASSERT_GE(closed, 0);
  EXPECT_GT(IndexOf(journal, "Unload", "a.so"), closed);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(RunSequence, SignalDuringPluginLoadingLetsStartUpFinishThenTearsDown) {
  CoreProcess core;
  core.AddPlugin("slow.so", "id 0x10000\nload sleep_ms 1500\n");
  core.AddPlugin("t.so", "id 0x20000\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForJournal("slow.so Load"));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  const std::string console = core.Console();
  const size_t started = Find(console, kStarted);
  ASSERT_NE(started, std::string::npos);
  EXPECT_NE(Find(console, kStopping, started), std::string::npos);
  // Loading went on after the signal, and the plugins were still opened.
  EXPECT_EQ(core.Journal("Open").size(), 2u);
}

TEST(RunSequence, TwoSignalsInARowGiveOneStop) {
  CoreProcess core;
  // Close takes half a second, so that the second signal still finds the
  // core in its teardown (with the signals caught) on a loaded machine.
  core.AddPlugin("a.so", "id 0x10000\nclose sleep_ms 500\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForConsole(kStarted));
  core.Signal(SIGTERM);
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_EQ(Count(core.Console(), kStopping), 1u);
  EXPECT_EQ(core.Journal("Unload", "a.so").size(), 1u);
}

TEST(RunSequence, EventsQueuedBeforeTheStopAreStillDelivered) {
  CoreProcess core;
  // The producer's worker queues 150 events at once; the consumer takes 3 ms
  // for each, so most are still queued when the stop comes.
  core.AddPlugin("producer.so",
                 "id 0x10000\nworker 1\nworker events 150 0x4 0 32\nworker wait_close\n");
  core.AddPlugin("consumer.so", "id 0x20000\nwrites 1\nwrite_sleep_ms 3\n");
  core.Start();
  ASSERT_TRUE(core.WaitUntil([&] { return core.Journal("sent", "producer.so").size() == 150; }));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  for (const auto& sent : core.Journal("sent", "producer.so")) ASSERT_EQ(sent.Get("result"), "0");
  EXPECT_EQ(core.Journal("Write", "consumer.so").size(), 150u);
}

TEST(RunSequence, SocketpairParentRunsAndStopsOnASignal) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.WaitForJournal("a.so Load"));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_NE(Find(core.Console(), kStopping), std::string::npos);
  EXPECT_EQ(core.Journal("Open", "a.so").size(), 1u);
}

// Packets from the parent's socket end that are waiting there, each as its
// length; waits at most `timeout` for the first.
std::vector<size_t> ReceivedPackets(int fd, std::chrono::milliseconds timeout) {
  std::vector<size_t> sizes;
  std::vector<char> buffer(1 << 17);
  pollfd ready{fd, POLLIN, 0};
  for (int wait = static_cast<int>(timeout.count()); poll(&ready, 1, wait) == 1; wait = 0) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    sizes.push_back(static_cast<size_t>(n));
  }
  return sizes;
}

// The I/O thread runs through the closing of the plugins: a packet a plugin
// sends from Close after the stop still reaches the parent. Once the teardown
// has stopped the I/O thread, a send is refused with 1.
TEST(RunSequence, PacketsSentWhileClosingReachTheParentAndLaterOnesAreRefused) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\nclose parent 100\nclose parent 200\nunload parent 50\n");
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.WaitForJournal("a.so Load"));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);

  std::vector<std::string> results;
  for (const auto& sent : core.Journal("sent", "a.so")) results.push_back(sent.Get("result"));
  EXPECT_EQ(results, (std::vector<std::string>{"0", "0", "1"}));
  EXPECT_EQ(ReceivedPackets(core.parentFd(), 1s), (std::vector<size_t>{100, 200}));
}

// A parent that no longer reads cannot hold the teardown: what cannot be
// written within a bound is freed and the core exits.
TEST(RunSequence, AParentThatDoesNotReadCannotHoldTheTeardown) {
  CoreProcess core;
  std::string settings = "id 0x10000\n";
  for (int i = 0; i < 64; ++i) settings += "close parent 65536\n";
  core.AddPlugin("a.so", settings);
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.WaitForJournal("a.so Load"));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  EXPECT_EQ(core.Journal("sent", "a.so").size(), 64u);
  const auto received = ReceivedPackets(core.parentFd(), 1s);
  EXPECT_LT(received.size(), 64u);  // the socket's buffer holds only a few
}

}  // namespace
}  // namespace coretest
