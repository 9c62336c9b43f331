// hostile.so, a plugin that sends the core every record a careless or
// malicious plugin could: eight threads of its own, from Open until Close,
// pick at random among
//   video and audio frames, events of any class and flags, log messages of
//   any length and level (any bytes, no NUL, no data), level queries,
//   configuration events of random bytes, releases of payloads it holds,
//   has released already or never held, and releases in the name of the
//   core, of 0 or of a plugin that holds nothing (never in the name of a
//   plugin that holds payloads: the core cannot tell who sends a release,
//   and such a release would take that plugin's payload from under it),
//   read request starts and cancels, packets for the parent, and events
//   with a requestID that no request of this thread's carries;
// each with a random size and version, random event-specific bytes, its own
// providerID, another plugin's or a special one (the core's, 0), no data,
// data with no length, or a real buffer of its length. Its Write (on the
// dispatch loop) keeps some payloads, releases some in the call, answers
// errors and sends from inside the call; its Read serves the requests with
// payloads of their requestID (or another one).
//
// Settings (hostile.conf in the working directory):
//   seed N         the random choices: the same seed, the same choices
//   events N       events each thread sends before thread 0 creates the
//                  half file; every thread then goes on until the core has
//                  refused one of its events for the stop, and sends N/4
//                  more after that
//   cap N          longest payload, default 65536
//   half_file F    default hostile.half
//
// Each event the core can queue carries a tag (hostile_tag.h). The plugin
// counts, per sender and kind, the events the core accepted (result 0) that
// reach the counting consumer (ID 0x00300000, every mask bit set), and
// checks every answer against what the core may give: an accepted event
// from a thread after the core refused one of its events for the stop, a
// request event accepted outside a request thread, a packet without data
// taken for the parent, any result outside the documented ones are faults.
//
// At Close it stops and joins its threads, releases what it still holds,
// waits for its Read calls to return and writes hostile.stats:
//   accepted SENDER KIND N     events the consumer must have received
//   anonymous_config N         configuration events without payload that
//                              the consumer gets through IOCTL, length 0
//   parent SENDER N            packets the core accepted for the parent
//   results ... / threads_joined N saw_stop N (threads refused for the stop)
//   reads N returned N
//   faults N, then one "fault TEXT" line for each of the first few
//
// Threads: main (Load, Open, Close, Unload), the dispatch loop (Write,
// IOCTL code 2), the reader thread and request threads (Read), its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_api/dvr_records.h"
#include "tests/plugins/hostile_tag.h"

namespace {

using namespace hostile;

constexpr uint32_t kRecorderID = 0x00110000;
constexpr uint32_t kCameraID = 0x00100000;
constexpr uint32_t kUnknownID = 0x00700000;
constexpr uint32_t kSubscribed = DVR_EVENT_CLASS_10 | DVR_EVENT_CLASS_80 | DVR_EVENT_CLASS_400;
constexpr uint32_t kSubscribable = 0x4FF;
constexpr uint32_t kRequestIDs = 6;  // requests 1 .. 6
// A result the core never gives: what a record the core does not answer
// (a release, a log message it only prints or filters) keeps.
constexpr int32_t kUnanswered = 0x5EED5EED;
constexpr uint32_t kParentTarget = 0x02000000;
constexpr uint32_t kParentType = 0x7A;

struct Config {
  uint64_t seed = 1;
  uint32_t events = 1000;
  uint32_t cap = 65536;
  std::string halfFile = "hostile.half";
};

// Counts of one sender; atomics, as the request threads share one sender.
struct Tally {
  std::atomic<uint64_t> accepted[kKinds] = {};  // reach the consumer
  std::atomic<uint64_t> parent{0};
};

class Faults {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ <= 20) first_.push_back(what);
  }
  void Write(FILE* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out, "faults %zu\n", count_);
    for (const auto& what : first_) std::fprintf(out, "fault %s\n", what.c_str());
  }

 private:
  std::mutex mutex_;
  size_t count_ = 0;                // guarded by mutex_
  std::vector<std::string> first_;  // guarded by mutex_
};

struct State {
  DvrEventCallback callback = nullptr;
  Config config;
  Faults faults;
  Tally tally[kSenders];
  std::atomic<uint64_t> anonymousConfig{0};
  std::atomic<uint64_t> results[8] = {};  // 0, 1, 3, 4, 5, -1, unanswered, query
  std::atomic<uint64_t> releases{0}, requests{0}, cancels{0};
  std::atomic<uint32_t> readSeq{0};

  std::mutex mutex;
  std::condition_variable wake;
  bool closing = false;               // guarded by mutex
  std::vector<void*> held;            // guarded by mutex: payloads kept, not yet released
  std::vector<void*> released;        // guarded by mutex: some released ones, for a second go
  uint32_t activeReads = 0;           // guarded by mutex: Read calls under way
  uint64_t reads = 0, readsDone = 0;  // guarded by mutex

  std::vector<std::thread> threads;  // main thread
  std::atomic<uint32_t> joined{0};
  std::atomic<uint32_t> sawStop{0};  // threads that had an event refused for the stop
};

State* state = nullptr;  // made by Load, freed by Unload

bool Closing(State& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.closing;
}

Config ReadConfig() {
  Config config;
  std::ifstream in("hostile.conf");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    if (key == "seed") config.seed = std::strtoull(value.c_str(), nullptr, 0);
    if (key == "events")
      config.events = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    if (key == "cap") config.cap = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    if (key == "half_file") config.halfFile = value;
  }
  if (config.cap < 2 * sizeof(Tag)) config.cap = 2 * sizeof(Tag);
  return config;
}

// What the core does with a record, step by step in the order it looks.
enum class Path { kRelease, kParent, kRequest, kQuery, kQueued };

Path PathOf(const _EventParmsIn& e) {
  if (e.eventType == DVR_EVENT_RELEASE) return Path::kRelease;
  if (e.eventType == DVR_EVENT_TO_PARENT) return Path::kParent;
  if (e.providerID == 0) return Path::kRequest;
  if ((e.eventType & DVR_EVENT_LOG) && !(e.flags & DVR_FLAG_LOG_MESSAGE) &&
      (e.flags & DVR_FLAG_LEVEL_QUERY)) {
    return Path::kQuery;
  }
  return Path::kQueued;
}

// How a queued event reaches the consumer, which subscribes to every class
// with every mask bit: a configuration event from another provider through
// IOCTL, else through Write if it has a subscribable class bit.
enum class Reach { kNone, kWrite, kIoctl };

Reach ReachOf(const _EventParmsIn& e) {
  if ((e.eventType & DVR_EVENT_CONFIG) && e.providerID != kConsumerID) return Reach::kIoctl;
  if (e.eventType & kSubscribable) return Reach::kWrite;
  return Reach::kNone;
}

// One sender's state: its random choices, its buffer, its numbering. Used
// by one thread at a time.
struct Sender {
  uint32_t index;
  Random random;
  std::vector<uint8_t> buffer;
  uint32_t seq = 0;
  bool stopSeen = false;  // the core refused one of its plain events: the stop

  Sender(uint32_t i, uint64_t seed, uint32_t cap)
      : index(i), random(seed ^ (0x9E3779B97F4A7C15ull * (i + 1))), buffer(cap) {}
};

uint32_t RandomLength(Random& r, uint32_t cap) {
  const uint32_t p = r.Below(100);
  uint32_t len = 0;
  if (p < 10) {
    len = 0;
  } else if (p < 50) {
    len = 1 + r.Below(64);
  } else if (p < 80) {
    len = 65 + r.Below(960);
  } else if (p < 95) {
    len = 1025 + r.Below(7168);
  } else {
    len = 8193 + r.Below(65536 - 8192);
  }
  return len > cap ? cap : len;
}

void FillFast(Random& r, uint8_t* bytes, size_t len) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const uint64_t word = r.Next();
    std::memcpy(bytes + i, &word, 8);
  }
  if (i < len) r.Fill(bytes + i, len - i);
}

uint32_t RandomProvider(Random& r) {
  switch (r.Below(10)) {
    case 6:
      return kRecorderID;
    case 7:
      return kConsumerID;
    case 8:
      return kUnknownID;
    case 9:
      return DVR_ID_CORE;
    default:
      return kHostileID;
  }
}

// A record with every field random, then the caller's fields.
_EventParmsIn RandomRecord(Random& r) {
  _EventParmsIn e;
  r.Fill(&e, sizeof e);
  e.size = r.OneIn(2) ? static_cast<uint32_t>(sizeof e) : r.Word();
  e.version = r.OneIn(2) ? 1 : r.Word();
  e.len = 0;
  e.data = nullptr;
  e.requestID = 0;
  e.logLevel = static_cast<int32_t>(r.Below(130)) - 10;
  if (r.OneIn(20)) e.logLevel = r.OneIn(2) ? INT_MIN : INT_MAX;
  e.keyFrame = r.OneIn(6) ? 1 : static_cast<uint8_t>(r.OneIn(3) ? r.Word() : 0);
  return e;
}

// Gives the record a payload from the sender's buffer: none, data with no
// length, a length with no data, or a real buffer of its length.
void RandomPayload(Sender& s, _EventParmsIn& e, uint32_t len) {
  FillFast(s.random, s.buffer.data(), len);
  e.len = len;
  e.data = s.buffer.data();
  const uint32_t variant = s.random.Below(10);
  if (variant == 0) e.data = nullptr;  // a length and no data
  if (variant == 1) e.len = 0;         // data and no length
}

uint32_t PayloadLen(const _EventParmsIn& e) { return e.data != nullptr ? e.len : 0; }

void Tagged(Sender& s, _EventParmsIn& e, Kind kind) {
  Tag tag{};
  tag.magic = kTagMagic;
  tag.sender = s.index;
  tag.seq = s.index == kInRead ? state->readSeq++ : s.seq++;
  tag.kind = kind;
  tag.len = PayloadLen(e);
  tag.payloadSum = Checksum(e.data, tag.len);
  tag.eventType = e.eventType;
  tag.flags = e.flags;
  tag.providerID = e.providerID;
  tag.requestID = e.requestID;
  tag.recordSum = RecordSum(e);
  Seal(tag);
  PutTag(e, tag);
}

int ResultSlot(int result) {
  switch (result) {
    case DVR_RESULT_ACCEPTED:
      return 0;
    case DVR_RESULT_REFUSED:
      return 1;
    case DVR_RESULT_NO_KEY_FRAME:
      return 2;
    case DVR_RESULT_KEY_FRAME_GAP:
      return 3;
    case DVR_RESULT_THROTTLED:
      return 4;
    case DVR_RESULT_NO_MEMORY:
      return 5;
    case kUnanswered:
      return 6;
    default:
      return -1;
  }
}

std::string Describe(const Sender& s, const _EventParmsIn& e, int result) {
  char text[160];
  std::snprintf(text, sizeof text,
                "sender %u: type 0x%x flags 0x%x provider 0x%x request %u len %u data %s: "
                "result %d",
                s.index, e.eventType, e.flags, e.providerID, e.requestID, e.len,
                e.data ? "set" : "null", result);
  return text;
}

// Sends `e` and checks and counts the answer. Returns the result.
int Send(Sender& s, _EventParmsIn& e, Kind kind) {
  State& st = *state;
  const Path path = PathOf(e);
  const Reach reach = ReachOf(e);
  const bool sendable = e.data != nullptr && e.len != 0;
  const bool configPayload = (e.eventType & DVR_EVENT_CONFIG) && sendable;
  _EventParmsOut out;
  DVR_INIT_RECORD(out, 1);
  out.result = kUnanswered;
  st.callback(&e, &out);
  const int result = out.result;

  switch (path) {
    case Path::kRelease:
      ++st.releases;
      if (result != kUnanswered) st.faults.Add("release answered: " + Describe(s, e, result));
      return result;
    case Path::kParent:
      if (result == DVR_RESULT_ACCEPTED) {
        if (!sendable) st.faults.Add("packet without data accepted: " + Describe(s, e, result));
        ++st.tally[s.index].parent;
      } else if (result != DVR_RESULT_REFUSED) {
        st.faults.Add("packet: " + Describe(s, e, result));
      }
      return result;
    case Path::kRequest:
      ++(e.eventType == DVR_EVENT_CANCEL ? st.cancels : st.requests);
      if (result != DVR_RESULT_ACCEPTED && result != DVR_RESULT_NO_MEMORY) {
        st.faults.Add("request: " + Describe(s, e, result));
      }
      return result;
    case Path::kQuery:
      ++st.results[7];
      if (result < -1 || result > 100) st.faults.Add("level query: " + Describe(s, e, result));
      return result;
    case Path::kQueued:
      break;
  }

  const int slot = ResultSlot(result);
  if (slot < 0) {
    st.faults.Add("unknown result: " + Describe(s, e, result));
    return result;
  }
  ++st.results[slot];
  const bool logMessage = (e.eventType & DVR_EVENT_LOG) && (e.flags & DVR_FLAG_LOG_MESSAGE);
  if (result == kUnanswered && !logMessage) {
    st.faults.Add("left unanswered: " + Describe(s, e, result));
  }
  const bool media =
      (e.eventType & (DVR_EVENT_VIDEO | DVR_EVENT_AUDIO)) && (e.flags & DVR_FLAG_FRAME);
  // Key-frame tracking drops video frames only, throttling media frames.
  const bool keyFrameDrop = result == DVR_RESULT_NO_KEY_FRAME || result == DVR_RESULT_KEY_FRAME_GAP;
  if ((keyFrameDrop && !(media && (e.eventType & DVR_EVENT_VIDEO))) ||
      (result == DVR_RESULT_THROTTLED && !media)) {
    st.faults.Add("dropped as a frame: " + Describe(s, e, result));
  }
  if (result != DVR_RESULT_ACCEPTED) {
    if (result == DVR_RESULT_REFUSED && e.requestID == 0) s.stopSeen = true;
    return result;
  }
  if (e.requestID != 0 && s.index != kInRead) {
    st.faults.Add("request event from outside a request thread accepted: " +
                  Describe(s, e, result));
  }
  if (s.stopSeen && s.index != kInRead) {
    st.faults.Add("accepted after the stop: " + Describe(s, e, result));
  }
  if (reach == Reach::kWrite || (reach == Reach::kIoctl && configPayload)) {
    ++st.tally[s.index].accepted[kind];
  } else if (reach == Reach::kIoctl) {
    ++st.anonymousConfig;
  }
  return result;
}

// A payload for a configuration event: its own tag (the consumer may get
// the bare bytes through IOCTL), then random bytes or the start of a
// document.
void ConfigPayload(Sender& s, _EventParmsIn& e) {
  uint32_t len = RandomLength(s.random, static_cast<uint32_t>(s.buffer.size()));
  if (len < sizeof(Tag)) len = sizeof(Tag) + len;
  RandomPayload(s, e, len);
  uint8_t* bytes = s.buffer.data();
  if (s.random.OneIn(3)) {
    static const char kStart[] = "<?xml version=\"1.0\"?><Ovix><Modules><Module><Plugin ID=";
    const size_t n = std::min<size_t>(sizeof kStart - 1, len - sizeof(Tag));
    std::memcpy(bytes + sizeof(Tag), kStart, n);
  }
  Tag tag{};
  tag.magic = kTagMagic;
  tag.sender = s.index;
  tag.seq = s.seq;  // the record's tag takes the same number
  tag.kind = kConfiguration;
  tag.len = len;
  tag.payloadSum = Checksum(bytes + sizeof(Tag), len - sizeof(Tag));
  Seal(tag);
  std::memcpy(bytes, &tag, sizeof tag);
}

void SendRelease(Sender& s) {
  State& st = *state;
  Random& r = s.random;
  _EventParmsIn e = RandomRecord(r);
  e.eventType = DVR_EVENT_RELEASE;
  e.providerID = kHostileID;
  int local = 0;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    switch (r.Below(6)) {
      case 0:
      case 1:  // one it holds
        if (!st.held.empty()) {
          const size_t at = r.Below(static_cast<uint32_t>(st.held.size()));
          e.data = st.held[at];
          st.held[at] = st.held.back();
          st.held.pop_back();
          if (st.released.size() < 64) {
            st.released.push_back(e.data);
          } else {
            st.released[r.Below(64)] = e.data;
          }
        }
        break;
      case 2:  // one it released already
        if (!st.released.empty())
          e.data = st.released[r.Below(static_cast<uint32_t>(st.released.size()))];
        break;
      case 3:  // never held
        e.data = r.OneIn(2) ? static_cast<void*>(&local) : static_cast<void*>(s.buffer.data());
        break;
      case 4:  // nothing
        e.data = nullptr;
        e.len = r.Word();
        break;
      default:  // in the name of a holder that holds none of it, or of the core
        if (!st.held.empty()) e.data = st.held[r.Below(static_cast<uint32_t>(st.held.size()))];
        const uint32_t ids[] = {DVR_ID_CORE, 0, kCameraID, kUnknownID};
        e.providerID = ids[r.Below(4)];
        break;
    }
  }
  Send(s, e, kAnyClass);
}

void SendParent(Sender& s) {
  Random& r = s.random;
  _EventParmsIn e = RandomRecord(r);
  e.eventType = DVR_EVENT_TO_PARENT;
  e.providerID = r.OneIn(4) ? RandomProvider(r) : kHostileID;
  const uint32_t variant = r.Below(12);
  if (variant == 0) {  // a length and no data
    e.len = 1 + r.Below(100);
    e.data = nullptr;
  } else if (variant == 1) {  // a buffer and no length
    e.len = 0;
    e.data = std::malloc(16);
  } else {
    // Header (length, target, type, sender and number), a checksum of the
    // rest, the rest.
    const uint32_t len = r.OneIn(20) ? 20 + r.Below(65536 - 20 + 1) : 20 + r.Below(2048);
    auto* bytes = static_cast<uint8_t*>(std::malloc(len));
    FillFast(r, bytes + 20, len - 20);
    const uint32_t words[5] = {len, kParentTarget, kParentType,
                               s.index << 24 | (s.seq++ & 0xFFFFFF),
                               Checksum(bytes + 20, len - 20)};
    std::memcpy(bytes, words, sizeof words);
    e.data = bytes;
    e.len = len;
  }
  Send(s, e, kAnyClass);  // the buffer is the core's now, sent or freed
}

void SendOne(Sender& s) {
  Random& r = s.random;
  const uint32_t cap = static_cast<uint32_t>(s.buffer.size());
  const uint32_t pick = r.Below(100);
  _EventParmsIn e = RandomRecord(r);
  Kind kind = kAnyClass;
  if (pick < 14) {  // video frame
    kind = kVideoFrame;
    e.eventType = DVR_EVENT_VIDEO | (r.OneIn(4) ? (r.Word() & ~(DVR_EVENT_CONFIG | 0x3000u)) : 0);
    e.flags = DVR_FLAG_FRAME | (r.OneIn(3) ? r.Word() : 0);
    e.providerID = RandomProvider(r);
    RandomPayload(s, e, RandomLength(r, cap));
  } else if (pick < 22) {  // audio frame
    kind = kAudioFrame;
    e.eventType = DVR_EVENT_AUDIO;
    e.flags = DVR_FLAG_FRAME | (r.OneIn(3) ? r.Word() : 0);
    e.providerID = RandomProvider(r);
    RandomPayload(s, e, RandomLength(r, cap));
  } else if (pick < 34) {  // any class, any flags
    e.eventType = r.Word() & ~DVR_EVENT_CONFIG;
    if (r.OneIn(3)) e.eventType &= kSubscribable;
    e.flags = r.Word();
    // Never one of the exact values that hand the buffer over or release.
    if (e.eventType == DVR_EVENT_TO_PARENT || e.eventType == DVR_EVENT_RELEASE) e.eventType |= 1;
    e.providerID = r.OneIn(20) ? 0 : RandomProvider(r);
    RandomPayload(s, e, RandomLength(r, cap));
  } else if (pick < 48) {  // log message
    kind = kLogMessage;
    e.eventType = DVR_EVENT_LOG | (r.OneIn(4) ? (r.Word() & kSubscribable) : 0);
    e.flags = DVR_FLAG_LOG_MESSAGE | (r.OneIn(3) ? r.Word() : 0);
    e.providerID = RandomProvider(r);
    RandomPayload(s, e, RandomLength(r, r.OneIn(4) ? cap : 300));
  } else if (pick < 52) {  // level query
    e.eventType = DVR_EVENT_LOG;
    e.flags = DVR_FLAG_LEVEL_QUERY;
    e.providerID = r.OneIn(2) ? kHostileID : r.Word() | 1;
  } else if (pick < 59) {  // configuration
    kind = kConfiguration;
    e.eventType = DVR_EVENT_CONFIG | (r.OneIn(4) ? (r.Word() & kSubscribable & ~DVR_EVENT_LOG) : 0);
    e.flags = r.Word();
    e.providerID = RandomProvider(r);
    if (r.OneIn(6)) {
      RandomPayload(s, e, r.Below(2) * 100);  // none, or data without length or length without data
      if (e.data != nullptr && e.len != 0) e.data = nullptr;
    } else {
      ConfigPayload(s, e);
    }
  } else if (pick < 75) {
    SendRelease(s);
    return;
  } else if (pick < 81) {  // a read request
    e.eventType =
        r.OneIn(4) ? (r.Word() & kSubscribable) : (kSubscribed & (0x10u << (4 * r.Below(3))));
    if (e.eventType == 0) e.eventType = DVR_EVENT_CLASS_10;
    e.flags = r.OneIn(2) ? 0 : r.Word();
    e.providerID = 0;
    e.requestID = 1 + r.Below(kRequestIDs);
    RandomPayload(s, e, r.Below(256));
  } else if (pick < 86) {  // a cancel
    e.eventType = DVR_EVENT_CANCEL;
    e.providerID = 0;
    e.requestID = 1 + r.Below(kRequestIDs);
  } else if (pick < 93) {
    SendParent(s);
    return;
  } else {  // a requestID on a thread that serves none
    kind = kStrayRequestID;
    e.eventType = DVR_EVENT_CLASS_10 | (r.Word() & kSubscribable & ~DVR_EVENT_LOG);
    e.flags = r.Word() & ~DVR_FLAG_FRAME;
    e.providerID = RandomProvider(r);
    e.requestID = r.OneIn(2) ? 1 + r.Below(kRequestIDs) : r.Word() | 1;
    RandomPayload(s, e, RandomLength(r, cap));
  }
  Tagged(s, e, kind);
  Send(s, e, kind);
}

void RunThread(uint32_t index) {
  State& st = *state;
  Sender s(index, st.config.seed, st.config.cap);
  const uint32_t before = st.config.events;
  const uint32_t after = std::max<uint32_t>(1, before / 4);
  uint32_t sent = 0, sinceStop = 0;
  while (!Closing(st)) {
    SendOne(s);
    ++sent;
    if (index == 0 && sent == before) {
      if (FILE* f = std::fopen(st.config.halfFile.c_str(), "w")) std::fclose(f);
    }
    if (s.stopSeen && sent >= before && ++sinceStop >= after) break;
  }
  if (s.stopSeen) ++st.sawStop;
}

// Read on a request thread: a few payloads with the request's identifier
// (now and then another one) until the core refuses one.
void ServeRequest(const _ReadParmsIn& in) {
  State& st = *state;
  const uint32_t number = st.readSeq.load();
  Sender s(kInRead, st.config.seed ^ (uint64_t{number} << 32) ^ in.requestID, 4096);
  const uint32_t count = s.random.Below(6);
  for (uint32_t i = 0; i < count; ++i) {
    _EventParmsIn e = RandomRecord(s.random);
    e.eventType = (s.random.Word() & kSubscribable & ~DVR_EVENT_LOG) | DVR_EVENT_CLASS_8;
    e.flags = s.random.Word() & ~DVR_FLAG_FRAME;
    e.providerID = s.random.OneIn(4) ? kUnknownID : kHostileID;
    e.requestID = s.random.OneIn(5) ? 1 + s.random.Below(kRequestIDs) : in.requestID;
    RandomPayload(s, e, RandomLength(s.random, 4096));
    Tagged(s, e, kRequestPayload);
    if (Send(s, e, kRequestPayload) == DVR_RESULT_REFUSED) break;
  }
}

void ReleaseAllHeld(State& s) {
  std::vector<void*> held;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    held.swap(s.held);
  }
  for (void* payload : held) {
    _EventParmsIn e;
    DVR_INIT_RECORD(e, 1);
    e.eventType = DVR_EVENT_RELEASE;
    e.providerID = kHostileID;
    e.data = payload;
    _EventParmsOut out;
    DVR_INIT_RECORD(out, 1);
    s.callback(&e, &out);
  }
}

void WriteStats(State& s) {
  FILE* out = std::fopen("hostile.stats", "w");
  if (out == nullptr) return;
  for (uint32_t sender = 0; sender < kSenders; ++sender) {
    for (uint32_t kind = 0; kind < kKinds; ++kind) {
      std::fprintf(out, "accepted %u %u %llu\n", sender, kind,
                   static_cast<unsigned long long>(s.tally[sender].accepted[kind].load()));
    }
    std::fprintf(out, "parent %u %llu\n", sender,
                 static_cast<unsigned long long>(s.tally[sender].parent.load()));
  }
  const auto n = [](const std::atomic<uint64_t>& v) {
    return static_cast<unsigned long long>(v.load());
  };
  std::fprintf(out, "anonymous_config %llu\n", n(s.anonymousConfig));
  std::fprintf(out,
               "results accepted %llu refused %llu no_key_frame %llu key_frame_gap %llu "
               "throttled %llu no_memory %llu unanswered %llu queries %llu\n",
               n(s.results[0]), n(s.results[1]), n(s.results[2]), n(s.results[3]), n(s.results[4]),
               n(s.results[5]), n(s.results[6]), n(s.results[7]));
  std::fprintf(out, "releases %llu requests %llu cancels %llu\n", n(s.releases), n(s.requests),
               n(s.cancels));
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::fprintf(out, "reads %llu returned %llu\n", static_cast<unsigned long long>(s.reads),
                 static_cast<unsigned long long>(s.readsDone));
  }
  std::fprintf(out, "threads_joined %u saw_stop %u\n", s.joined.load(), s.sawStop.load());
  s.faults.Write(out);
  std::fclose(out);
}

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  auto* in = static_cast<_LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  state = new State;
  state->callback = in->eventCallback;
  state->config = ReadConfig();
  out->ID = kHostileID;
  out->eventMasks[4] = DVR_MASK_ALL;  // 0x10
  out->eventMasks[7] = DVR_MASK_ALL;  // 0x80
  out->eventMasks[8] = DVR_MASK_ALL;  // 0x400
  out->servesReads = 1;
  out->acceptsWrites = 1;
  out->defaultLogLevel = 40;
  return 0;
}

int Open(void*, void*) {
  for (uint32_t i = 0; i < kThreads; ++i) state->threads.emplace_back(RunThread, i);
  return 0;
}

int Write(void* inRecord, void* outRecord) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  auto* out = static_cast<_WriteParmsOut*>(outRecord);
  // The dispatch loop is one thread: this sender is its alone.
  static Sender inWrite(kInWrite, state->config.seed ^ 0x5752495445ull, 4096);
  Random& r = inWrite.random;
  if (in->data != nullptr && r.OneIn(10)) {  // released in the call, kept or not
    _EventParmsIn e;
    DVR_INIT_RECORD(e, 1);
    e.eventType = DVR_EVENT_RELEASE;
    e.providerID = kHostileID;
    e.data = in->data;
    _EventParmsOut o;
    DVR_INIT_RECORD(o, 1);
    state->callback(&e, &o);
  }
  // A request payload is not kept: its request thread waits until every
  // holder has let it go, and this plugin lets go at random.
  if (in->data != nullptr && in->requestID == 0 && r.OneIn(3)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->held.push_back(in->data);
    out->keep = 1;
  }
  if (r.OneIn(8)) SendOne(inWrite);
  if (r.OneIn(10)) out->error = static_cast<int32_t>(r.Word());
  return r.OneIn(10) ? -7 : 0;
}

int IOCTL(void* inRecord, void* outRecord) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  auto* out = static_cast<_IoctlParmsOut*>(outRecord);
  if (in->code == DVR_IOCTL_CONFIG && in->data != nullptr &&
      (reinterpret_cast<uintptr_t>(in->data) >> 4) % 3 == 0) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->held.push_back(in->data);
    out->keep = 1;
  }
  return 0;
}

int Read(void* inRecord, void*) {
  const auto* in = static_cast<const _ReadParmsIn*>(inRecord);
  State& s = *state;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.activeReads;
    ++s.reads;
  }
  if (in->requestID == 0) {
    // The reader thread: nothing to read; it returns at Close.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.wake.wait(lock, [&s] { return s.closing; });
  } else {
    ServeRequest(*in);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.activeReads;
  ++s.readsDone;
  s.wake.notify_all();
  return 0;
}

// Stops the threads and joins them, gives back every payload still held
// (a request thread may wait for one of them), waits for the Read calls.
int Close(void*, void*) {
  State& s = *state;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closing = true;
  }
  s.wake.notify_all();
  for (std::thread& thread : s.threads) {
    thread.join();
    ++s.joined;
  }
  s.threads.clear();
  ReleaseAllHeld(s);
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    // The reader thread's Read returns now, request threads' once their
    // payloads are released; bounded, so that a core that never lets them
    // go shows as a fault, not a hang.
    if (!s.wake.wait_for(lock, std::chrono::seconds(60), [&s] { return s.activeReads == 0; })) {
      s.faults.Add("Read calls still under way at Close: " + std::to_string(s.activeReads));
    }
  }
  WriteStats(s);
  return 0;
}

int Unload(void*, void*) {
  delete state;
  state = nullptr;
  return 0;
}

}  // extern "C"
