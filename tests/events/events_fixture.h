// In-process fixture for the event path: the shared test core (a captured
// console and a steerable clock), plugin records whose entry points are test
// functions, and the dispatch loop on a thread of its own.
//
// Threads: the test thread sets plugins up and sends events; the loop thread
// runs RunDispatchLoop; request threads run the fake plugins' Read. Every
// wait is bounded by kWait.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dvrcore.h"
#include "tests/support/test_core.h"

namespace eventstest {

// Generous: the armhf suite runs emulated.
inline constexpr std::chrono::seconds kWait{20};

// The nine subscription masks, all 0 but the listed (class, mask) pairs.
using Masks = std::array<uint32_t, DVR_SUBSCRIBABLE_CLASSES>;
Masks MasksFor(std::initializer_list<std::pair<uint32_t, uint32_t>> classMasks);

// A 184-byte event with every unnamed byte 0.
_EventParmsIn MakeEvent(uint32_t providerID, uint32_t eventType, uint32_t flags,
                        const void* data = nullptr, uint32_t len = 0, uint32_t requestID = 0);
// Fills the event-specific bytes (from offset 32 on 32-bit targets) with a
// pattern; logLevel and keyFrame are among them.
void FillEventSpecificBytes(_EventParmsIn& event, uint8_t seed);
// Sends `event` through CoreEventForwarder with `result` preset to `preset`;
// answers the result the core left.
int Send(_EventParmsIn event, int32_t preset = 0);
// A release event of `holder` for `payload`.
void Release(uint32_t holder, void* payload);

using coretest::LogLine;
using coretest::ScopedPayloadAllocator;
using coretest::TestCore;

// One call a fake plugin received, as it saw it on entry.
struct Call {
  enum class Kind { kWrite, kIoctl, kRead };
  Kind kind;
  uint64_t begin;  // global order of entries and exits of all calls
  uint64_t end;
  _WriteParmsIn write{};
  _WriteParmsOut writeOut{};
  _IoctlParmsIn ioctl{};
  _IoctlParmsOut ioctlOut{};
  _ReadParmsIn read{};
  std::string payload;  // the bytes at data during the call
  void* data = nullptr;
  std::thread::id thread;
};

// What a fake plugin does and what it received. Behaviour fields are set
// before events flow; the hooks run inside the entry point.
struct FakePlugin {
  std::string fileName;
  uint32_t id = 0;

  int writeResult = 0;
  int32_t writeError = 0;
  bool keepWrites = false;
  int writeSleepMs = 0;
  int ioctlResult = 0;
  int32_t ioctlError = 0;
  bool keepIoctl = false;
  std::function<void(const _WriteParmsIn&)> onWrite;
  std::function<void(const _ReadParmsIn&)> onRead;

  std::vector<Call> Calls();
  std::vector<Call> CallsOf(Call::Kind kind);
  // Waits until `count` calls of `kind` have returned.
  bool WaitForCalls(Call::Kind kind, size_t count);

  int Write(_WriteParmsIn& in, _WriteParmsOut& out);
  int Ioctl(_IoctlParmsIn& in, _IoctlParmsOut& out);
  int Read(_ReadParmsIn& in, _ReadParmsOut& out);

 private:
  void Record(Call call);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;  // guarded by mutex_
};

struct PluginSpec {
  std::string fileName;
  uint32_t id;
  Masks masks{};
  bool acceptsWrites = true;
  bool servesReads = false;
  bool exportsWrite = true;
  bool exportsIoctl = true;
};

// A step-by-step hand-over between the test thread and a plugin thread.
class Checkpoints {
 public:
  void Reach(int step);
  bool WaitReached(int step);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reached_ = 0;  // guarded by mutex_
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Appends a plugin record to core->plugins (before events flow).
  FakePlugin& AddPlugin(const PluginSpec& spec);
  void StartLoop();
  // Requests the stop and lets the loop drain the queue (on its thread if it
  // runs, else here); then waits for every request thread to leave.
  void StopAndDrain();

  std::unique_ptr<TestCore> core;

 private:
  std::deque<FakePlugin> fakes_;
  std::thread loop_;
  bool drained_ = false;
};

}  // namespace eventstest
