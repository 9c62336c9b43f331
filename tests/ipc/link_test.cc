// The parent link's handlers over a real socket pair, in process: the
// identification into the link's identity, the plugin a packet goes to and
// the exact records of its IOCTL, the stop, and the loss of the link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/framing.h"
#include "ipc/ipc.h"
#include "tests/support/packets.h"
#include "tests/support/records.h"
#include "tests/support/test_core.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using coretest::Declaring;
using coretest::Packet;

// What the fake plugins' IOCTL saw: the plugin, both records and the packet.
struct Delivery {
  int plugin;
  // These are copies taken during the call. The data pointer inside this record is stale
  // afterwards and may only be compared, never followed; the bytes are kept in packet.
  _IoctlParmsIn in;
  _IoctlParmsOut out;
  std::string packet;
};
std::mutex deliveriesMutex;
std::vector<Delivery> deliveries;  // guarded by deliveriesMutex
// Has no lock of its own: tests set it before StartLink creates the thread that reads it.
int ioctlResult = 0;

// Each N instantiates a separate function with its own address, so a plain function pointer is
// enough to tell which plugin was called.
template <int N>
int FakeIoctl(void* inRecord, void* outRecord) {
  auto* in = static_cast<_IoctlParmsIn*>(inRecord);
  auto* out = static_cast<_IoctlParmsOut*>(outRecord);
  std::lock_guard<std::mutex> lock(deliveriesMutex);
  deliveries.push_back({N, *in, *out, std::string(static_cast<const char*>(in->data), in->length)});
  return ioctlResult;
}

// The test plays the parent on one end of the socket pair while core_ handles the other on io_.
// Plugins, log levels and ioctlResult are set up before StartLink, because the handlers run on
// that thread from then on.
class ParentLink : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(deliveriesMutex);
      deliveries.clear();
    }
    ioctlResult = 0;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    parent_ = pair[0];
    // Adopt's result tests false on success. parent_ is stored first, so TearDown closes it even
    // when this assertion ends SetUp.
    ASSERT_FALSE(core_.parentLink.Adopt(pair[1]));
  }
  void TearDown() override {
    // The loop is stopped and joined before parent_ is closed, so the teardown is not handled as a
    // lost link. The thread is joinable only if the test called StartLink.
    core_.io.stop();
    if (io_.joinable()) io_.join();
    if (parent_ >= 0) close(parent_);
  }

  void AddPlugin(uint32_t id, DvrEntryPoint ioctl) {
    PLUGININFO plugin;
    // The name uses the count before the append, so the first plugin is p0.so, which the
    // failed-IOCTL test expects in its log line.
    plugin.fileName = "p" + std::to_string(core_.plugins.MainThread().size()) + ".so";
    plugin.loadOut.ID = id;
    plugin.IOCTL = ioctl;
    core_.plugins.Append(std::move(plugin));
  }
  void StartLink() {
    core_.parentLink.StartReading();
    io_ = std::thread([this] { core_.io.run(); });
  }
  // One call makes one record on the seq-packet socket, whatever number of packets it holds. A
  // failed assertion leaves only this helper, not the test.
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(parent_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the link has handled everything sent so far: a packet for
  // no plugin is sent last and its handling is awaited through a marker.
  std::vector<Delivery> Deliveries(size_t atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(deliveriesMutex);
        // At the deadline the list is returned as it stands, so callers must check its size.
        if (deliveries.size() >= atLeast || std::chrono::steady_clock::now() > deadline) {
          return deliveries;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  struct Parent {
    bool identified;
    std::string file, version;
    bool background;
  };
  Parent Identity() {
    const ipc::ParentIdentity parent = core_.parentLink.Parent();
    return {parent.identified, parent.file, parent.version, core_.parentLink.Background()};
  }

  coretest::TestCore core_;
  int parent_ = -1;
  std::thread io_;
};

TEST_F(ParentLink, IdentificationFieldsReachTheCore) {
  StartLink();
  // The s suffix keeps the embedded zero bytes; as a plain C string the payload would end after
  // "A".
  Send(Packet(0, 7, "A\0B\0Background:true"s));
  ASSERT_TRUE(WaitFor([&] { return Identity().identified; }));
  Parent parent = Identity();
  EXPECT_EQ(parent.file, "A");
  EXPECT_EQ(parent.version, "B");
  EXPECT_TRUE(parent.background);

  // A third field that is not exactly "Background:true" turns it off; two
  // fields leave it as it is; one field changes only the file name.
  const struct {
    std::string payload;
    const char* file;
    const char* version;
    bool background;
  } steps[] = {
      {"C\0D\0Background:true!"s, "C", "D", false},
      {"E\0F\0Background:true"s, "E", "F", true},
      {"G\0H\0"s, "G", "H", false},
      {"I\0J\0Background:true"s, "I", "J", true},
      {"K\0L"s, "K", "L", true},
      {"M"s, "M", "L", true},
  };
  // The steps build on each other and must stay in order. "G\0H\0" ends in a zero byte, which
  // makes an empty third field and so turns background off, while "K\0L" has two fields and keeps
  // the true set by "J". Every file name is new, because its change is the sign that the packet
  // was handled.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.payload);
    Send(Packet(0, 7, step.payload));
    ASSERT_TRUE(WaitFor([&] { return Identity().file == step.file; }));
    parent = Identity();
    EXPECT_EQ(parent.version, step.version);
    EXPECT_EQ(parent.background, step.background);
  }
}

TEST_F(ParentLink, APacketGoesToTheFirstPluginItsTargetSelectsWithTheExactRecords) {
  // Target 0x00412345 shifted right by 20 gives 4, and so do IDs 0x00040003 and 0x00040000 shifted
  // right by 16. Both plugins match, and the one appended first, number 1, gets the packet.
  AddPlugin(0x00050000, FakeIoctl<0>);
  AddPlugin(0x00040003, FakeIoctl<1>);
  AddPlugin(0x00040000, FakeIoctl<2>);
  AddPlugin(0x00070000, nullptr);  // selected, but has no IOCTL: dropped
  StartLink();
  const std::string forFour = Packet(0x00412345, 100, "for index 4");
  Send(forFour);
  Send(Packet(0x00700000, 100, "no IOCTL"));
  Send(Packet(0x00900000, 100, "nobody"));
  // A type-7 packet of exactly 16 bytes is a plugin's packet too.
  const std::string bare = Packet(0x00500000, 7, "");
  Send(bare);

  // The bare packet is sent last, so once it has arrived the two undeliverable ones before it have
  // been passed over, and a size of exactly 2 shows that they reached no plugin.
  const auto seen = Deliveries(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].plugin, 1);
  EXPECT_EQ(seen[0].packet, forFour);
  EXPECT_EQ(seen[1].plugin, 0);
  EXPECT_EQ(seen[1].packet, bare);

  // Starts from zero because memcmp compares every byte, including any the assignments below do
  // not set.
  auto in = coretest::Zero<_IoctlParmsIn>();
  in.size = sizeof in;
  in.version = 1;
  in.code = 4;
  in.blockSize = DVR_IOCTL_BLOCK_SIZE_DATA;
  in.blockVersion = 1;
  in.length = static_cast<uint32_t>(forFour.size());
  in.data = seen[0].in.data;  // the packet's address, valid during the call
  EXPECT_EQ(std::memcmp(&seen[0].in, &in, sizeof in), 0);
  // FakeIoctl writes nothing to the out record, so these are the values the link prepared before
  // the call.
  const _IoctlParmsOut out{28, 1, 4, 0, 0, 8, 1};
  EXPECT_EQ(std::memcmp(&seen[0].out, &out, sizeof out), 0);
  EXPECT_FALSE(Identity().identified);
}

TEST_F(ParentLink, AFailedIoctlIsLoggedAtLevelZeroAndThePacketConsumed) {
  core_.logLevels[0] = 0;
  AddPlugin(0x00040000, FakeIoctl<0>);
  ioctlResult = 3;
  StartLink();
  // Both packets travel in one record, so the second delivery shows that a failing result does not
  // discard the rest of it.
  Send(Packet(0x00400000, 100, "one") + Packet(0x00400000, 100, "two"));
  ASSERT_EQ(Deliveries(2).size(), 2u);
  // The wait is needed because the line contains the IOCTL's result and so can only be logged
  // after the delivery was recorded.
  ASSERT_TRUE(core_.WaitForLines("plugin p0.so ipc ioctl returned 3 error 0", 2));
}

TEST_F(ParentLink, BadLengthsAreLoggedAndTheLinkGoesOn) {
  AddPlugin(0x00040000, FakeIoctl<0>);
  StartLink();
  // 0 and 15 are below the 16 bytes of a packet without payload; 65537 is one above 64 KiB.
  for (uint32_t length : {0u, 15u, 65537u}) Send(Declaring(length, Packet(0x00400000, 100, "x")));
  Send(Packet(0x00400000, 100, "after"));
  // "after" was sent last, so its arrival means the bad packets were already handled and the log
  // can be read without waiting.
  const auto seen = Deliveries(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].packet.substr(16), "after");
  EXPECT_EQ(core_.LinesStartingWith("bad ipc packet length").size(), 3u);
  EXPECT_EQ(core_.Lines()[0].level, 50);
}

TEST_F(ParentLink, StopPacketRequestsTheStop) {
  StartLink();
  Send(Packet(0, 8, ""));
  ASSERT_TRUE(WaitFor([&] { return core_.stopRequested.load(); }));
  // Unlike a lost link, a requested stop asks for no watchdog wait and leaves the link open.
  EXPECT_FALSE(core_.parentLink.WatchdogWait());
  EXPECT_TRUE(core_.parentLink.LinkOpen());
}

TEST_F(ParentLink, LosingTheLinkLogsStopsWithTheWatchdogWaitAndClosesIt) {
  StartLink();
  close(parent_);
  // Keeps TearDown from closing the same descriptor number twice.
  parent_ = -1;
  ASSERT_TRUE(WaitFor([&] { return core_.stopRequested.load(); }));
  // The stop flag alone does not show that both lines are written, so the last one is awaited
  // before the log is counted.
  ASSERT_TRUE(core_.WaitForLines("sleeping for one minute", 1));
  const auto lines = core_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "rovazer ipc pipe disconnected");
  EXPECT_EQ(lines[0].level, 100);
  EXPECT_EQ(lines[1].text, "sleeping for one minute to allow active watchdogs to expire...");
  EXPECT_EQ(lines[1].level, 100);
  ASSERT_TRUE(WaitFor([&] { return !core_.parentLink.LinkOpen(); }));
  EXPECT_TRUE(core_.parentLink.WatchdogWait());
  // Sends after the loss are refused and freed by the event path.
  _EventParmsIn packet;
  std::memset(&packet, 0, sizeof packet);
  packet.eventType = DVR_EVENT_TO_PARENT;
  packet.providerID = 0x00010000;
  // Allocated with malloc because the forwarder takes ownership and frees it even when it refuses;
  // the test must not free it again.
  packet.data = std::malloc(4);
  packet.len = 4;
  _EventParmsOut out{12, 1, 0};
  CoreEventForwarder(&packet, &out);
  EXPECT_EQ(out.result, DVR_RESULT_REFUSED);
}

}  // namespace
