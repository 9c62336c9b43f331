/*
 * Puts fake plugins behind real plugin records and runs the core's dispatch loop over them.
 * AddPlugin ties each fake to a slot and fills its record with the entry points compiled for that
 * slot, so a plain call from the core finds its object. The fake copies what it was handed, acts
 * as the test configured it and records the call under its mutex, where waiting tests see it. The
 * loop runs on its own thread after StartLoop, or on the caller's inside StopAndDrain. Slots and
 * fake settings are read without a lock, so set them up before the loop starts.
 */
#include "tests/events/events_fixture.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace eventstest {
namespace {

// The position of a class here is its index in a plugin's eventMasks: 0x8 is entry 3, and 0x400
// follows 0x80 as entry 8.
constexpr uint32_t kClasses[DVR_SUBSCRIBABLE_CLASSES] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                                         0x20, 0x40, 0x80, 0x400};
constexpr size_t kMaxPlugins = 12;

// The fake behind each plugin record; entry points find theirs by index.
FakePlugin* slots[kMaxPlugins] = {};
// Never reset between tests, so its numbers are good for comparing calls, not for checking exact
// values.
std::atomic<uint64_t> sequence{0};

// An entry point receives only the two records and nothing that names its plugin, so the slot
// index is compiled into the function.
template <size_t N>
int WriteAt(void* in, void* out) {
  return slots[N]->Write(*static_cast<_WriteParmsIn*>(in), *static_cast<_WriteParmsOut*>(out));
}
template <size_t N>
int IoctlAt(void* in, void* out) {
  return slots[N]->Ioctl(*static_cast<_IoctlParmsIn*>(in), *static_cast<_IoctlParmsOut*>(out));
}
template <size_t N>
int ReadAt(void* in, void* out) {
  return slots[N]->Read(*static_cast<_ReadParmsIn*>(in), *static_cast<_ReadParmsOut*>(out));
}

template <size_t... N>
constexpr std::array<DvrEntryPoint, sizeof...(N)> Writes(std::index_sequence<N...>) {
  return {WriteAt<N>...};
}
template <size_t... N>
constexpr std::array<DvrEntryPoint, sizeof...(N)> Ioctls(std::index_sequence<N...>) {
  return {IoctlAt<N>...};
}
template <size_t... N>
constexpr std::array<DvrEntryPoint, sizeof...(N)> Reads(std::index_sequence<N...>) {
  return {ReadAt<N>...};
}
constexpr auto kWriteEntries = Writes(std::make_index_sequence<kMaxPlugins>());
constexpr auto kIoctlEntries = Ioctls(std::make_index_sequence<kMaxPlugins>());
constexpr auto kReadEntries = Reads(std::make_index_sequence<kMaxPlugins>());

std::string Bytes(const void* data, uint32_t len) {
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), len);
}

}  // namespace

// Classes not listed keep mask 0, and a class listed twice keeps its last mask. An unknown class
// fails the test but leaves the other masks in place.
Masks MasksFor(std::initializer_list<std::pair<uint32_t, uint32_t>> classMasks) {
  Masks masks{};
  for (const auto& [eventClass, mask] : classMasks) {
    bool known = false;
    for (size_t i = 0; i < masks.size(); ++i) {
      if (kClasses[i] == eventClass) {
        masks[i] = mask;
        known = true;
      }
    }
    EXPECT_TRUE(known) << "not a subscribable class: " << eventClass;
  }
  return masks;
}

_EventParmsIn MakeEvent(uint32_t providerID, uint32_t eventType, uint32_t flags, const void* data,
                        uint32_t len, uint32_t requestID) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.len = len;
  event.data = const_cast<void*>(data);
  event.providerID = providerID;
  event.requestID = requestID;
  event.eventType = eventType;
  event.flags = flags;
  return event;
}

void FillEventSpecificBytes(_EventParmsIn& event, uint8_t seed) {
  auto* bytes = reinterpret_cast<uint8_t*>(&event);
  for (size_t i = offsetof(_EventParmsIn, extra0); i < sizeof event; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + i);
  }
}

// The forwarder's own return must be 0; the outcome for the event is in out.result. It starts as
// preset, so a caller can tell whether the core wrote it.
int Send(_EventParmsIn event, int32_t preset) {
  _EventParmsOut out{sizeof out, 1, preset};
  EXPECT_EQ(CoreEventForwarder(&event, &out), 0);
  return out.result;
}

void Release(uint32_t holder, void* payload) {
  Send(MakeEvent(holder, DVR_EVENT_RELEASE, 0, payload, 0));
}

std::vector<Call> FakePlugin::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<Call> FakePlugin::CallsOf(Call::Kind kind) {
  std::vector<Call> of;
  for (Call& call : Calls()) {
    if (call.kind == kind) of.push_back(std::move(call));
  }
  return of;
}

// Waits for at least count calls of that kind, so later extra calls do not matter, and returns
// false once kWait runs out.
bool FakePlugin::WaitForCalls(Call::Kind kind, size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWait, [&] {
    size_t found = 0;
    for (const Call& call : calls_) found += call.kind == kind;
    return found >= count;
  });
}

void FakePlugin::Record(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

int FakePlugin::Write(_WriteParmsIn& in, _WriteParmsOut& out) {
  Call call{};
  call.kind = Call::Kind::kWrite;
  call.begin = sequence++;
  call.write = in;
  call.writeOut = out;
  call.payload = Bytes(in.data, in.len);
  call.data = in.data;
  call.thread = std::this_thread::get_id();
  if (writeSleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(writeSleepMs));
  // Called without the mutex held, so a hook may send events or read the recorded calls without
  // deadlock.
  if (onWrite) onWrite(in);
  out.error = writeError;
  out.keep = keepWrites ? 1 : 0;
  call.end = sequence++;
  // A waiting test can wake here, before the core has seen the return value, error or keep. Their
  // effects are certain only after StopAndDrain.
  Record(std::move(call));
  return writeResult;
}

int FakePlugin::Ioctl(_IoctlParmsIn& in, _IoctlParmsOut& out) {
  Call call{};
  call.kind = Call::Kind::kIoctl;
  call.begin = sequence++;
  call.ioctl = in;
  call.ioctlOut = out;
  call.payload = Bytes(in.data, in.length);
  call.data = in.data;
  call.thread = std::this_thread::get_id();
  out.error = ioctlError;
  out.keep = keepIoctl ? 1 : 0;
  call.end = sequence++;
  Record(std::move(call));
  return ioctlResult;
}

int FakePlugin::Read(_ReadParmsIn& in, _ReadParmsOut&) {
  Call call{};
  call.kind = Call::Kind::kRead;
  call.begin = sequence++;
  call.read = in;
  call.payload = Bytes(in.data, in.len);
  call.data = in.data;
  call.thread = std::this_thread::get_id();
  if (onRead) onRead(in);
  call.end = sequence++;
  Record(std::move(call));
  return 0;
}

// Keeps the highest step: after Reach(3), a late Reach(1) changes nothing and WaitReached(2)
// succeeds.
void Checkpoints::Reach(int step) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (step > reached_) reached_ = step;
  changed_.notify_all();
}

bool Checkpoints::WaitReached(int step) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWait, [&] { return reached_ >= step; });
}

void EventsTest::SetUp() { core = std::make_unique<TestCore>(); }

void EventsTest::TearDown() {
  StopAndDrain();
  core.reset();
  for (FakePlugin*& slot : slots) slot = nullptr;
}

// The slot and the returned reference both point into fakes_, so its elements must stay in place
// as it grows.
FakePlugin& EventsTest::AddPlugin(const PluginSpec& spec) {
  const size_t index = fakes_.size();
  if (index >= kMaxPlugins) throw std::logic_error("too many fake plugins");
  FakePlugin& fake = fakes_.emplace_back();
  fake.fileName = spec.fileName;
  fake.id = spec.id;
  slots[index] = &fake;

  PLUGININFO info;
  info.fileName = spec.fileName;
  info.loadOut.size = sizeof info.loadOut;
  info.loadOut.ID = spec.id;
  std::memcpy(info.loadOut.eventMasks, spec.masks.data(), sizeof info.loadOut.eventMasks);
  info.loadOut.acceptsWrites = spec.acceptsWrites ? 1 : 0;
  info.loadOut.servesReads = spec.servesReads ? 1 : 0;
  info.Write = spec.exportsWrite ? kWriteEntries[index] : nullptr;
  info.IOCTL = spec.exportsIoctl ? kIoctlEntries[index] : nullptr;
  info.Read = kReadEntries[index];
  core->plugins.Append(std::move(info));
  return fake;
}

void EventsTest::StartLoop() {
  loop_ = std::thread([this] { RunDispatchLoop(*core); });
}

// Does its work once, so TearDown may call it again after a test has. The stop is requested first
// because the loop returns only when stopped and drained; without a loop thread, the queued events
// are delivered here.
void EventsTest::StopAndDrain() {
  if (drained_) return;
  drained_ = true;
  core->RequestStop();
  if (loop_.joinable()) {
    loop_.join();
  } else {
    RunDispatchLoop(*core);
  }
  for (PLUGININFO& plugin : core->plugins.MainThread()) plugin.users->WaitIdle();
}

}  // namespace eventstest
