// consumer.so, the receiving end of hostile.so: subscribes to every class
// with every mask bit, and counts, per sender and kind, the tagged events
// (hostile_tag.h) it receives whole, through Write or, for configuration
// events, through IOCTL. An event that arrives changed (a field, a byte of
// the record or of the payload) is a fault, not a count.
//
// It keeps about one payload in four and gives it back from its worker
// thread a little later, after checking that its bytes are still the ones
// delivered; the first four payloads it keeps of events outside a read
// request it never gives back, so that the core's leak report must name
// them (a request payload is always released: its request thread waits for
// that).
//
// At Close it releases what it still holds (but those four) and writes
// consumer.stats:
//   received SENDER KIND N / anonymous_config N / untagged N
//   kept N / released N / leak ADDRESS LEN (as the core prints a pointer)
//   faults N, then one "fault TEXT" line for each of the first few
//
// Threads: the dispatch loop (Write, IOCTL code 2), the worker (IOCTL code
// 1, the releaser), main (Load, Close, Unload).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_api/dvr_records.h"
#include "tests/plugins/hostile_tag.h"

namespace {

using namespace hostile;

constexpr uint32_t kLeaks = 4;

struct Kept {
  void* data;
  uint32_t len;
  uint32_t sum;
  std::chrono::steady_clock::time_point at;
};

struct State {
  DvrEventCallback callback = nullptr;
  // The dispatch loop's, read by Close once the loop has ended.
  uint64_t received[kSenders][kKinds] = {};
  uint64_t anonymousConfig = 0, untagged = 0, keptCount = 0;
  std::vector<Kept> leaks;
  uint32_t leakBytes = 0;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Kept> kept;                 // guarded by mutex: to be released
  bool closing = false;                  // guarded by mutex
  bool releasing = false;                // guarded by mutex: the worker is in its loop
  uint64_t released = 0;                 // guarded by mutex
  uint64_t faults = 0;                   // guarded by mutex
  std::vector<std::string> firstFaults;  // guarded by mutex
};

State* state = nullptr;

void Fault(State& s, const std::string& what) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (++s.faults <= 20) s.firstFaults.push_back(what);
}

std::string Name(const Tag& tag) {
  return "sender " + std::to_string(tag.sender) + " seq " + std::to_string(tag.seq) + " kind " +
         std::to_string(tag.kind);
}

void Release(State& s, const Kept& k) {
  if (Checksum(k.data, k.len) != k.sum) Fault(s, "a kept payload changed before its release");
  _EventParmsIn e;
  DVR_INIT_RECORD(e, 1);
  e.eventType = DVR_EVENT_RELEASE;
  e.providerID = kConsumerID;
  e.data = k.data;
  _EventParmsOut out;
  DVR_INIT_RECORD(out, 1);
  s.callback(&e, &out);
}

// Keeps one payload in four (by its tag); returns the keep flag.
uint32_t MaybeKeep(State& s, const Tag& tag, void* data, uint32_t len, bool request) {
  if (data == nullptr || len == 0 || Checksum(&tag.seq, sizeof tag.seq, tag.sender) % 4 != 0) {
    return 0;
  }
  ++s.keptCount;
  const Kept k{data, len, Checksum(data, len), std::chrono::steady_clock::now()};
  if (!request && s.leaks.size() < kLeaks) {
    s.leaks.push_back(k);
    s.leakBytes += len;
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.kept.push_back(k);
  }
  s.wake.notify_one();
  return 1;
}

int OnWrite(State& s, const _WriteParmsIn& in, _WriteParmsOut& out) {
  Tag tag;
  if (!GetTag(in, tag)) {
    ++s.untagged;
    return 0;
  }
  const bool intact = in.size == sizeof in && in.eventType == tag.eventType &&
                      in.flags == tag.flags && in.providerID == tag.providerID &&
                      in.requestID == tag.requestID && RecordSum(in) == tag.recordSum &&
                      (tag.len == 0 ? in.data == nullptr && in.len == 0
                                    : in.data != nullptr && in.len == tag.len &&
                                          Checksum(in.data, in.len) == tag.payloadSum);
  if (!intact) {
    Fault(s, "changed on the way: " + Name(tag));
    return 0;
  }
  ++s.received[tag.sender][tag.kind];
  out.keep = MaybeKeep(s, tag, in.data, in.len, in.requestID != 0);
  return 0;
}

// A configuration event of another provider: bare bytes, the tag in front.
void OnConfiguration(State& s, const _IoctlParmsIn& in, _IoctlParmsOut& out) {
  if (in.data == nullptr || in.length == 0) {
    if (in.data != nullptr || in.length != 0) Fault(s, "a configuration with half a payload");
    ++s.anonymousConfig;
    return;
  }
  Tag tag;
  if (in.length < sizeof tag || (std::memcpy(&tag, in.data, sizeof tag), !Sealed(tag))) {
    ++s.untagged;  // the core's own documents
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(in.data);
  if (in.length != tag.len ||
      Checksum(bytes + sizeof tag, in.length - sizeof tag) != tag.payloadSum) {
    Fault(s, "configuration changed on the way: " + Name(tag));
    return;
  }
  ++s.received[tag.sender][tag.kind];
  out.keep = MaybeKeep(s, tag, in.data, in.length, false);
}

// The worker: gives back what was kept once it is a millisecond old; at
// Close, everything.
void Releaser(State& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  s.releasing = true;
  for (;;) {
    s.wake.wait_for(lock, std::chrono::milliseconds(1));
    const auto due = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    std::vector<Kept> batch;
    while (!s.kept.empty() && (s.closing || s.kept.front().at <= due)) {
      batch.push_back(s.kept.front());
      s.kept.pop_front();
    }
    if (batch.empty() && s.closing && s.kept.empty()) break;
    lock.unlock();
    for (const Kept& k : batch) Release(s, k);
    lock.lock();
    s.released += batch.size();
  }
  s.releasing = false;
  s.wake.notify_all();
}

void WriteStats(State& s) {
  FILE* out = std::fopen("consumer.stats", "w");
  if (out == nullptr) return;
  for (uint32_t sender = 0; sender < kSenders; ++sender) {
    for (uint32_t kind = 0; kind < kKinds; ++kind) {
      std::fprintf(out, "received %u %u %llu\n", sender, kind,
                   static_cast<unsigned long long>(s.received[sender][kind]));
    }
  }
  std::fprintf(out, "anonymous_config %llu\nuntagged %llu\nkept %llu\n",
               static_cast<unsigned long long>(s.anonymousConfig),
               static_cast<unsigned long long>(s.untagged),
               static_cast<unsigned long long>(s.keptCount));
  for (const Kept& k : s.leaks) {
    std::ostringstream address;
    address << k.data;
    std::fprintf(out, "leak %s %u\n", address.str().c_str(), k.len);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  std::fprintf(out, "released %llu\nfaults %llu\n", static_cast<unsigned long long>(s.released),
               static_cast<unsigned long long>(s.faults));
  for (const auto& what : s.firstFaults) std::fprintf(out, "fault %s\n", what.c_str());
  std::fclose(out);
}

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  auto* in = static_cast<_LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  state = new State;
  state->callback = in->eventCallback;
  out->ID = kConsumerID;
  for (uint32_t& mask : out->eventMasks) mask = DVR_MASK_ALL;
  out->acceptsWrites = 1;
  out->wantsWorkerThread = 1;
  return 0;
}

int Write(void* inRecord, void* outRecord) {
  return OnWrite(*state, *static_cast<const _WriteParmsIn*>(inRecord),
                 *static_cast<_WriteParmsOut*>(outRecord));
}

int IOCTL(void* inRecord, void* outRecord) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  if (in->code == DVR_IOCTL_WORKER) Releaser(*state);
  if (in->code == DVR_IOCTL_CONFIG) {
    OnConfiguration(*state, *in, *static_cast<_IoctlParmsOut*>(outRecord));
  }
  return 0;
}

// Lets the worker give back everything and waits for it; gives back what a
// worker that never ran left.
int Close(void*, void*) {
  State& s = *state;
  std::deque<Kept> left;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.closing = true;
    s.wake.notify_all();
    s.wake.wait(lock, [&s] { return !s.releasing; });
    left.swap(s.kept);
    s.released += left.size();
  }
  for (const Kept& k : left) Release(s, k);
  WriteStats(s);
  return 0;
}

int Unload(void*, void*) {
  delete state;
  state = nullptr;
  return 0;
}

}  // extern "C"
