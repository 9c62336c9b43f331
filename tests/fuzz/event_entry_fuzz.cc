// The event entry point as plugins call it. The input is a sequence of calls
// into the core's eventCallback (CoreEventForwarder) made by a test plugin,
// the sender, on the fuzzing thread: events of any class, flags, provider,
// size and version, with null data (with or without a length) or a buffer
// that holds the bytes it claims; payload allocations that fail; releases of
// payloads held, never held or already released; read requests started and
// cancelled; configuration events; packets for the parent; log messages;
// throttling switched on and off; the stop.
//
// Each input runs against a core of its own with the real event queue,
// dispatch loop (on a thread of its own, standing in for the main thread),
// held-buffer table, request registry, parent link and configuration room:
//  - the parent link is one end of a socket pair (or no link at all, as the
//    input's first byte says); the target reads the other end;
//  - level-100 lines reach the sink's system-log seam, which the target
//    captures;
//  - core.xml lives in a scratch directory behind the file seam;
//  - the plugin table holds the sender (it serves read requests: its Read
//    runs a small script from the request's payload, sending events from the
//    request thread) and a consumer that subscribes to everything, accepts
//    writes, takes configuration updates and checks what it is given; as an
//    event asks, it keeps its payload, releases one it kept or sends an
//    event of its own, the last two from inside its Write.
// Checked: every call answers the result its record calls for (the target
// keeps its own account of thresholds, key-frame tracking, throttling, the
// stop and the link); what was accepted is delivered whole and in order (at
// the consumer, at the parent's end of the socket pair, on the console sink
// and in the system log); what the consumer keeps is held until it releases
// it and nothing else is. Every input ends with the stop and the join of
// every thread, so that a finding reproduces from its saved input alone.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/file_system.h"
#include "core/config_glue.h"
#include "core/dvrcore.h"
#include "events/payload.h"
#include "log/log.h"
#include "plugin_api/dvr_parent.h"
#include "plugin_api/dvr_records.h"
#include "tests/fuzz/check.h"

namespace {

constexpr uint32_t kSender = 0x00410000;
// The provider of the events the sender's request threads send; no input
// call uses it, so that its key-frame count is theirs alone.
constexpr uint32_t kReplier = 0x0041FFFF;
constexpr uint32_t kConsumer = 0x00420000;
// The longest buffer the target builds, and what all buffers of one input
// may add up to.
constexpr uint32_t kMaxLength = 1u << 20;
constexpr size_t kBudget = size_t{4} << 20;
// What `result` holds before each call: a path that leaves it alone shows.
constexpr int32_t kUntouched = 0x5EED;
constexpr uint32_t kSubscribable = 0x4FF;
constexpr auto kWait = std::chrono::seconds(20);

// The last 8 bytes of every record the target sends (event-specific bytes
// the core carries unchanged): which thread sent it and its number there,
// and whether the consumer keeps its payload.
constexpr uint8_t kTagMark = 0xA5;
struct Tag {
  uint32_t sequence;
  uint16_t source;  // 0: the input's thread; 1...: a request thread
  uint8_t keep;     // what the consumer does in its Write: kKeep...
  uint8_t mark;
};
// The consumer keeps the payload; releases one it kept before; sends an
// event of its own, both from inside its Write.
constexpr uint8_t kKeep = 1;
constexpr uint8_t kReleaseKept = 2;
constexpr uint8_t kSendFromWrite = 4;
// The source of the events the consumer sends from inside its Write.
constexpr uint16_t kWriteSource = 0xFFFF;
constexpr size_t kTagOffset = sizeof(_EventParmsIn) - sizeof(Tag);
static_assert(sizeof(_WriteParmsIn) - sizeof(Tag) ==
              kTagOffset - offsetof(_EventParmsIn, len) + offsetof(_WriteParmsIn, len));

Tag TagOf(const void* record, size_t offset) {
  Tag tag;
  std::memcpy(&tag, static_cast<const uint8_t*>(record) + offset, sizeof tag);
  return tag;
}
uint64_t KeyOf(const Tag& tag) { return uint64_t{tag.source} << 32 | tag.sequence; }

// Reads the input front to back; past its end every read answers 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return size_ == 0; }
  uint8_t U8() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint16_t U16() {
    const uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | static_cast<uint32_t>(U16()) << 16;
  }
  // `length` bytes: the input's while they last, then a pattern.
  std::string Bytes(size_t length) {
    std::string bytes(length, '\0');
    const size_t taken = std::min(length, size_);
    if (taken != 0) std::memcpy(bytes.data(), data_, taken);
    data_ += taken;
    size_ -= taken;
    for (size_t i = taken; i < length; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// One event the consumer is to be given (through Write or IOCTL), noted
// before the call that may queue it and dropped when that call did not.
struct Expected {
  bool ioctl = false;
  _EventParmsIn record{};
  std::string payload;
  bool queued = false;  // the call answered that it was queued
  bool delivered = false;
};

// A line the sink was given during a call of the input's thread.
struct Line {
  uint32_t providerID;
  int level;
  bool null;
  std::string text;
};
struct CallCapture {
  std::vector<Line> lines;
  std::vector<std::string> syslog;
};
thread_local CallCapture* capture = nullptr;
// Set by the input's thread for its next payload allocation: it fails.
thread_local bool failNextAllocation = false;

// What one input shares between the threads of its run.
struct Run {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, Expected> expected;      // guarded by mutex
  std::map<uint16_t, uint32_t> lastSequence;  // guarded by mutex; per source
  // The configuration texts for the consumer's IOCTL, oldest first, and
  // the key of each; from the input's thread only (request threads send no
  // configuration events).
  std::deque<std::pair<uint64_t, std::string>> updates;  // guarded by mutex
  // Payloads the consumer kept, in the order it kept them (guarded by
  // mutex); it still holds those in `held`.
  std::vector<void*> kept;
  std::set<void*> held;
  std::atomic<uint16_t> sources{1};
  uint32_t writeSequence = 0;  // guarded by mutex
};
Run* run = nullptr;

void* AllocatePayload(size_t bytes) {
  if (failNextAllocation) {
    failNextAllocation = false;
    return nullptr;
  }
  return std::malloc(bytes);
}

void CaptureSyslog(const char* text) {
  if (capture != nullptr) capture->syslog.emplace_back(text);
}

class FuzzCore final : public dvrcore {
 public:
  FuzzCore() : dvrcore("/nonexistent/bin/core") {}
  void WriteConsole(uint32_t providerID, int level, const char* text) override {
    if (capture != nullptr) {
      capture->lines.push_back({providerID, level, text == nullptr, text != nullptr ? text : ""});
    }
    dvrcore::WriteConsole(providerID, level, text);
  }
};

// The consumer's check of one delivered record against what was sent.
void CheckDelivered(const _WriteParmsIn& in, const Expected& sent) {
  const _EventParmsIn& event = sent.record;
  FUZZ_CHECK(in.len == sent.payload.size());
  FUZZ_CHECK((in.data == nullptr) == sent.payload.empty());
  if (in.len != 0) FUZZ_CHECK(std::memcmp(in.data, sent.payload.data(), in.len) == 0);
  FUZZ_CHECK(in.providerID == event.providerID);
  FUZZ_CHECK(in.requestID == event.requestID);
  FUZZ_CHECK(in.eventType == event.eventType);
  FUZZ_CHECK(in.flags == event.flags);
  FUZZ_CHECK(std::memcmp(in.extra0, event.extra0,
                         sizeof(_EventParmsIn) - offsetof(_EventParmsIn, extra0)) == 0);
  // A log message's copy ends with a NUL after its bytes.
  if (in.len != 0 && (in.eventType & DVR_EVENT_LOG) && (in.flags & DVR_FLAG_LOG_MESSAGE)) {
    FUZZ_CHECK(static_cast<const char*>(in.data)[in.len] == '\0');
  }
}

// The consumer releases a payload it kept, from inside its Write (run->mutex
// held: the entry point takes no lock of the target's).
void ReleaseFromWrite() {
  void* payload = *run->held.begin();
  run->held.erase(run->held.begin());
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  DVR_INIT_RECORD(event, 1);
  event.eventType = DVR_EVENT_RELEASE;
  event.providerID = kConsumer;
  event.data = payload;
  _EventParmsOut out{sizeof out, 1, kUntouched};
  FUZZ_CHECK(CoreEventForwarder(&event, &out) == 0);
  FUZZ_CHECK(out.result == kUntouched);
}

// The consumer sends an event of class 4 with the first bytes of what it was
// given, from inside its Write (run->mutex held); queued, or refused once
// the core stops.
void SendFromWrite(const _WriteParmsIn& given) {
  const Tag tag{++run->writeSequence, kWriteSource, 0, kTagMark};
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  DVR_INIT_RECORD(event, 1);
  event.providerID = kConsumer;
  event.eventType = DVR_EVENT_CLASS_4;
  event.len = std::min<uint32_t>(given.len, 16);
  event.data = event.len != 0 ? given.data : nullptr;
  std::memcpy(reinterpret_cast<uint8_t*>(&event) + kTagOffset, &tag, sizeof tag);
  Expected& expected = run->expected[KeyOf(tag)];
  expected.record = event;
  if (event.len != 0) expected.payload.assign(static_cast<const char*>(given.data), event.len);
  _EventParmsOut out{sizeof out, 1, kUntouched};
  FUZZ_CHECK(CoreEventForwarder(&event, &out) == 0);
  FUZZ_CHECK(out.result == 0 || out.result == 1);
  if (out.result == 0) {
    expected.queued = true;
  } else {
    run->expected.erase(KeyOf(tag));
  }
}

extern "C" int ConsumerWrite(void* inRecord, void* outRecord) {
  const auto& in = *static_cast<const _WriteParmsIn*>(inRecord);
  auto& out = *static_cast<_WriteParmsOut*>(outRecord);
  FUZZ_CHECK(in.size == sizeof in && in.version == 1 && in.reserved0 == 0);
  FUZZ_CHECK(in.reserved1[0] == 0 && in.reserved1[1] == 0 && in.reserved1[2] == 0 &&
             in.reserved1[3] == 0);
  FUZZ_CHECK(out.size == sizeof out && out.version == 1 && out.error == 0 && out.keep == 0);
  FUZZ_CHECK((in.data == nullptr) == (in.len == 0));
  const Tag tag = TagOf(&in, sizeof in - sizeof(Tag));
  if (tag.mark != kTagMark) {
    // The core's own events (its log lines): every byte it builds them from.
    FUZZ_CHECK(in.providerID == DVR_ID_CORE);
    if (in.len != 0) {
      std::string copy(static_cast<const char*>(in.data), in.len);
      FUZZ_CHECK(copy.size() == in.len);
    }
    return 0;
  }
  std::lock_guard<std::mutex> lock(run->mutex);
  const auto found = run->expected.find(KeyOf(tag));
  FUZZ_CHECK(found != run->expected.end());
  Expected& sent = found->second;
  FUZZ_CHECK(!sent.ioctl && !sent.delivered);
  CheckDelivered(in, sent);
  // Events of one thread arrive in the order it sent them.
  uint32_t& last = run->lastSequence[tag.source];
  FUZZ_CHECK(tag.sequence > last);
  last = tag.sequence;
  sent.delivered = true;
  if (tag.source == 0) {
    if ((tag.keep & kReleaseKept) && !run->held.empty()) ReleaseFromWrite();
    if (tag.keep & kSendFromWrite) SendFromWrite(in);
    if ((tag.keep & kKeep) && in.data != nullptr) {
      run->kept.push_back(in.data);
      run->held.insert(in.data);
      out.keep = 1;
    }
  }
  run->changed.notify_all();
  return 0;
}

extern "C" int ConsumerIoctl(void* inRecord, void* outRecord) {
  const auto& in = *static_cast<const _IoctlParmsIn*>(inRecord);
  const auto& out = *static_cast<const _IoctlParmsOut*>(outRecord);
  FUZZ_CHECK(in.size == sizeof in && in.version == 1 && in.code == DVR_IOCTL_CONFIG);
  FUZZ_CHECK(in.blockSize == DVR_IOCTL_BLOCK_SIZE_DATA && in.blockVersion == 1);
  FUZZ_CHECK(out.size == sizeof out && out.version == 1 && out.code == DVR_IOCTL_CONFIG);
  FUZZ_CHECK(out.error == 0 && out.keep == 0 && out.resultSize == 8 && out.resultVersion == 1);
  FUZZ_CHECK((in.data == nullptr) == (in.length == 0));
  const std::string text =
      in.length != 0 ? std::string(static_cast<const char*>(in.data), in.length) : std::string();
  std::lock_guard<std::mutex> lock(run->mutex);
  if (!run->updates.empty() && run->updates.front().second == text) {
    Expected& sent = run->expected.at(run->updates.front().first);
    FUZZ_CHECK(!sent.delivered);
    sent.delivered = true;
    run->updates.pop_front();
    run->changed.notify_all();
    return 0;
  }
  // Not the next update sent: one of the core's configuration documents.
  FUZZ_CHECK(text.rfind("<?xml", 0) == 0 && text.find("<Ovix") != std::string::npos);
  return 0;
}

// Sends one event of a request thread; notes it for the consumer first.
void SendFromRequestThread(_EventParmsIn& event, const std::string& payload, uint16_t source,
                           uint32_t sequence) {
  const Tag tag{sequence, source, 0, kTagMark};
  std::memcpy(reinterpret_cast<uint8_t*>(&event) + kTagOffset, &tag, sizeof tag);
  const bool delivers = (event.eventType & kSubscribable) != 0;
  if (delivers) {
    std::lock_guard<std::mutex> lock(run->mutex);
    Expected& expected = run->expected[KeyOf(tag)];
    expected.record = event;
    expected.payload = event.data != nullptr ? payload : std::string();
  }
  _EventParmsOut out{sizeof out, 1, kUntouched};
  FUZZ_CHECK(CoreEventForwarder(&event, &out) == 0);
  const int result = out.result;
  // Queued (also with another request's identifier, or none), refused
  // (cancelled, stopping), a frame dropped.
  FUZZ_CHECK(result == 0 || result == 1 || result == 3 || result == 4 || result == 5);
  if (!delivers) return;
  std::lock_guard<std::mutex> lock(run->mutex);
  Expected& expected = run->expected.at(KeyOf(tag));
  if (result == 0) {
    expected.queued = true;
  } else {
    FUZZ_CHECK(!expected.delivered);
    run->expected.erase(KeyOf(tag));
  }
}

// The sender's Read, on a request thread: the request's payload says what
// to send back, up to three events, each with its class, flags, request
// identifier and payload.
extern "C" int SenderRead(void* inRecord, void* outRecord) {
  const auto& in = *static_cast<const _ReadParmsIn*>(inRecord);
  const auto& out = *static_cast<const _ReadParmsOut*>(outRecord);
  FUZZ_CHECK(in.size == sizeof in && in.version == 1 && in.onThread == 1);
  FUZZ_CHECK(out.size == sizeof out && out.version == 1);
  FUZZ_CHECK((in.data == nullptr) == (in.len == 0));
  static constexpr uint32_t kTypes[] = {DVR_EVENT_VIDEO,    DVR_EVENT_AUDIO,     DVR_EVENT_CLASS_4,
                                        DVR_EVENT_CLASS_20, DVR_EVENT_CLASS_400, 0x800};
  Input script(static_cast<const uint8_t*>(in.data), in.len);
  const uint16_t source = run->sources++;
  const int count = script.U8() % 4;
  for (int i = 0; i < count; ++i) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    DVR_INIT_RECORD(event, 1);
    event.providerID = kReplier;
    event.eventType = kTypes[script.U8() % std::size(kTypes)];
    const uint8_t choice = script.U8();
    event.flags = choice & 1 ? DVR_FLAG_FRAME : 0;
    event.keyFrame = choice & 2 ? 1 : 0;
    event.requestID = choice & 4 ? script.U8() : choice & 8 ? 0 : in.requestID;
    const std::string payload = script.Bytes(script.U8() * 16);
    event.len = static_cast<uint32_t>(payload.size());
    event.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
    SendFromRequestThread(event, payload, source, static_cast<uint32_t>(i + 1));
  }
  return 0;
}

// core.xml and its companion in a scratch directory of the input's run
// (libFuzzer ends the process without running exit handlers, so each input
// removes its own); the syncs, which only make a save durable, are left out.
std::string scratch;
FileSystem realFiles;
std::string InScratch(const char* path) {
  return path[0] == '/' ? std::string(path) : scratch + "/" + path;
}
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/event-entry-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    scratch = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
};
void UseScratchFiles() {
  realFiles = Files();
  FileSystem& files = Files();
  files.create = [](const char* path) { return realFiles.create(InScratch(path).c_str()); };
  files.sync = [](FILE*) { return 0; };
  files.rename = [](const char* from, const char* to) {
    return realFiles.rename(InScratch(from).c_str(), InScratch(to).c_str());
  };
  files.remove = [](const char* path) { return realFiles.remove(InScratch(path).c_str()); };
  files.syncDirectory = [](const char*) { return 0; };
  files.read = [](const char* path, std::string& text) {
    return realFiles.read(InScratch(path).c_str(), text);
  };
  files.type = [](const char* path, mode_t& type) {
    return realFiles.type(InScratch(path).c_str(), type);
  };
  files.readLink = [](const char* path, std::string& target) {
    return realFiles.readLink(InScratch(path).c_str(), target);
  };
}

// The parent's end of the link: every packet as it arrives, until the core
// closes its end.
class ParentEnd {
 public:
  explicit ParentEnd(int fd) : fd_(fd), reader_([this] { Read(); }) {}
  ~ParentEnd() {
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  // Once the core's end is closed.
  const std::vector<std::string>& Packets() {
    reader_.join();
    return packets_;
  }

 private:
  void Read() {
    std::string buffer(DVR_PACKET_MAX_LENGTH + 1, '\0');
    for (;;) {
      const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      packets_.emplace_back(buffer.data(), static_cast<size_t>(got));
    }
  }
  const int fd_;
  std::vector<std::string> packets_;  // the reader's until it is joined
  std::thread reader_;
};

// The input's side: the calls, and the target's account of what each must
// answer.
class Sender {
 public:
  Sender(FuzzCore& core, bool linked) : core_(core), linked_(linked) {}

  void Step(Input& input);
  // The stop and the join of every thread of the run; then the checks of
  // what was delivered and what is still held.
  void Finish(std::thread& loop, std::thread& io);
  const std::vector<std::string>& ParentPackets() const { return parentPackets_; }

 private:
  uint32_t Provider(Input& input);
  // A length for a buffer built `times` over; within the input's budget.
  uint32_t Length(Input& input, uint32_t times = 1);
  void SendEvent(_EventParmsIn event, const std::string* payload, bool failAllocation,
                 uint8_t keep);
  void SendToParent(Input& input);
  void Release(Input& input);
  void WaitDelivered();
  int Threshold(uint32_t providerID) const;

  FuzzCore& core_;
  const bool linked_;
  uint32_t sequence_ = 0;
  size_t spent_ = 0;  // bytes of the buffers built so far
  bool stopping_ = false;
  bool throttled_ = false;
  // No configuration event with a payload has been queued yet: the
  // thresholds are still those of the start.
  bool levelsAsStarted_ = true;
  std::unordered_map<uint32_t, int> frameCounts_;
  // Buffers the parent is to get, in order, each cut into packets of at
  // most the longest packet.
  std::vector<std::string> parentPackets_;
  // Addresses the target owns and the table never held.
  char foreign_[16] = {};
};

uint32_t Sender::Provider(Input& input) {
  const uint8_t choice = input.U8();
  switch (choice % 8) {
    case 0:
    case 1:
      return kSender;
    case 2: {  // the same level index
      const uint32_t id = kSender | input.U16();
      return id == kReplier ? kSender : id;
    }
    case 3:
      return kConsumer;
    case 4:
      return DVR_ID_CORE;
    case 5:
      return choice & 0x80 ? 0x00FF0000 : 0x0FFF0000;  // no level entry
    case 6:
      return 0x00040000 | static_cast<uint32_t>(input.U8()) << 16;
    default: {
      const uint32_t any = input.U32();
      return any == kReplier ? kSender : any;
    }
  }
}

uint32_t Sender::Length(Input& input, uint32_t times) {
  uint32_t length = 0;
  switch (input.U8() % 8) {
    case 0:
      length = 0;
      break;
    case 1:
      length = input.U8();
      break;
    case 2:
      length = input.U16() % 4096;
      break;
    case 3:
      length = input.U16();
      break;
    case 4:
      length = DVR_PACKET_MAX_LENGTH - 1 + input.U8() % 3;
      break;
    case 5:
      length = kMaxLength;
      break;
    case 6:
      length = 1 + input.U8() % 16;
      break;
    default:
      length = input.U32() % (kMaxLength + 1);
      break;
  }
  if (spent_ + size_t{length} * times > kBudget) length = std::min<uint32_t>(length, 64);
  spent_ += size_t{length} * times;
  return length;
}

// The threshold of a provider while no update has changed one: the core's
// 25, no other set.
int Sender::Threshold(uint32_t providerID) const {
  return DVR_LEVEL_INDEX(providerID) == 0 ? DVR_LOG_STATUS : DVR_LOG_NONE;
}

// Sends `event` (its data `payload`, null for none) from the input's thread
// and checks the result against the steps of the entry point.
void Sender::SendEvent(_EventParmsIn event, const std::string* payload, bool failAllocation,
                       uint8_t keep) {
  const Tag tag{++sequence_, 0, keep, kTagMark};
  std::memcpy(reinterpret_cast<uint8_t*>(&event) + kTagOffset, &tag, sizeof tag);
  event.data = payload != nullptr ? const_cast<char*>(payload->data()) : nullptr;
  const uint32_t type = event.eventType;
  const uint32_t flags = event.flags;
  const bool hasPayload = event.data != nullptr && event.len != 0;
  const bool update = (type & DVR_EVENT_CONFIG) != 0 && event.providerID != kConsumer;
  // Which of the consumer's entry points is to get it, if it is queued.
  const bool queueable =
      type != DVR_EVENT_RELEASE && type != DVR_EVENT_TO_PARENT && event.providerID != 0;
  const bool delivers = queueable && (update || (type & kSubscribable) != 0);
  if (delivers) {
    std::lock_guard<std::mutex> lock(run->mutex);
    Expected& expected = run->expected[KeyOf(tag)];
    expected.ioctl = update;
    expected.record = event;
    if (hasPayload) expected.payload.assign(payload->data(), event.len);
    if (update) run->updates.emplace_back(KeyOf(tag), expected.payload);
  }

  CallCapture calls;
  _EventParmsOut out{sizeof out, 1, kUntouched};
  failNextAllocation = failAllocation;
  capture = &calls;
  FUZZ_CHECK(CoreEventForwarder(&event, &out) == 0);
  capture = nullptr;
  failNextAllocation = false;
  FUZZ_CHECK(out.size == sizeof out && out.version == 1);
  const int result = out.result;

  // What the steps of the entry point answer, in their order; `queued` when
  // the event went to the queue.
  bool queued = false;
  const auto decide = [&] {
    if (type == DVR_EVENT_RELEASE) return FUZZ_CHECK(result == kUntouched);
    if (event.providerID == 0) return FUZZ_CHECK(result == 0 || result == -1);
    const bool logMessage = (type & DVR_EVENT_LOG) && (flags & DVR_FLAG_LOG_MESSAGE);
    if (logMessage) {
      FUZZ_CHECK(calls.lines.size() <= 1);
      const bool printed = calls.lines.size() == 1;
      const int level = event.logLevel;
      if (printed) {
        const Line& line = calls.lines.front();
        FUZZ_CHECK(line.providerID == event.providerID && line.level == level);
        FUZZ_CHECK(line.null == (event.data == nullptr));
        if (event.data != nullptr) {
          const void* nul = event.len != 0 ? std::memchr(event.data, '\0', event.len) : nullptr;
          const size_t length =
              nul != nullptr ? static_cast<const char*>(nul) - payload->data() : event.len;
          FUZZ_CHECK(line.text == std::string(payload->data(), length));
        }
        // A critical line goes to the system log too, as it was printed.
        if (level == DVR_LOG_CRITICAL && event.data != nullptr) {
          FUZZ_CHECK(calls.syslog.size() == 1 && calls.syslog.front() == line.text);
        } else {
          FUZZ_CHECK(calls.syslog.empty());
        }
      }
      if (levelsAsStarted_) {
        const int threshold = Threshold(event.providerID);
        FUZZ_CHECK(printed == LevelAllows(threshold, level));
        if (!printed || (threshold < 0 && level == 0)) return FUZZ_CHECK(result == kUntouched);
      } else if (!printed || (level == 0 && result == kUntouched)) {
        return FUZZ_CHECK(result == kUntouched);
      }
    } else {
      FUZZ_CHECK(calls.lines.empty() && calls.syslog.empty());
      if ((type & DVR_EVENT_LOG) && (flags & DVR_FLAG_LEVEL_QUERY)) {
        if (levelsAsStarted_) return FUZZ_CHECK(result == Threshold(event.providerID));
        return FUZZ_CHECK(result >= -1 && result <= 100);
      }
    }
    if (stopping_) return FUZZ_CHECK(result == 1);
    if ((type & (DVR_EVENT_VIDEO | DVR_EVENT_AUDIO)) && (flags & DVR_FLAG_FRAME)) {
      int& count = frameCounts_[event.providerID];
      if (throttled_) {
        count = 0;
        return FUZZ_CHECK(result == 5);
      }
      if (type & DVR_EVENT_VIDEO) {
        if (event.keyFrame == 1) {
          count = 1;
        } else if (count == 0) {
          return FUZZ_CHECK(result == 3);
        } else if (++count > 765) {
          return FUZZ_CHECK(result == 4);
        }
      }
    }
    if (hasPayload && failAllocation) return FUZZ_CHECK(result == -1);
    // Not a request thread: an event of a request is refused.
    if (event.requestID != 0) return FUZZ_CHECK(result == 1);
    FUZZ_CHECK(result == 0);
    queued = true;
  };
  decide();
  if (queued && hasPayload && (type & DVR_EVENT_CONFIG)) levelsAsStarted_ = false;

  if (!delivers) return;
  std::lock_guard<std::mutex> lock(run->mutex);
  Expected& expected = run->expected.at(KeyOf(tag));
  if (queued) {
    expected.queued = true;
    return;
  }
  FUZZ_CHECK(!expected.delivered);
  if (update) {
    FUZZ_CHECK(!run->updates.empty() && run->updates.back().first == KeyOf(tag));
    run->updates.pop_back();
  }
  run->expected.erase(KeyOf(tag));
}

// A packet for the parent: a malloc'd buffer of any length handed over, or
// null data with a length.
void Sender::SendToParent(Input& input) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  DVR_INIT_RECORD(event, 1);
  event.eventType = DVR_EVENT_TO_PARENT;
  event.providerID = Provider(input);
  const uint8_t mode = input.U8();
  event.len = Length(input);
  std::string bytes;
  void* buffer = nullptr;
  if (mode % 4 != 0) {
    bytes = input.Bytes(event.len);
    buffer = std::malloc(bytes.size() + 1);  // never null for a length of 0
    FUZZ_CHECK(buffer != nullptr);
    std::memcpy(buffer, bytes.data(), bytes.size());
  }
  event.data = buffer;
  _EventParmsOut out{sizeof out, 1, kUntouched};
  FUZZ_CHECK(CoreEventForwarder(&event, &out) == 0);
  const int result = out.result;
  // The buffer is the core's now, in either case. One without bytes is
  // never sent; without a link nothing is; what the link takes may be
  // refused once too much waits for the parent.
  if (!linked_ || buffer == nullptr || event.len == 0) {
    FUZZ_CHECK(result == 1);
  } else {
    FUZZ_CHECK(result == 0 || result == 1);
  }
  if (result != 0) return;
  for (size_t at = 0; at < bytes.size(); at += DVR_PACKET_MAX_LENGTH) {
    parentPackets_.push_back(bytes.substr(at, DVR_PACKET_MAX_LENGTH));
  }
}

// Waits until every event of the input's thread queued so far has reached
// the consumer.
void Sender::WaitDelivered() {
  std::unique_lock<std::mutex> lock(run->mutex);
  const bool done = run->changed.wait_for(lock, kWait, [] {
    for (const auto& [key, expected] : run->expected) {
      if (key >> 32 == 0 && expected.queued && !expected.delivered) return false;
    }
    return true;
  });
  FUZZ_CHECK(done);
}

// A release: of a payload the consumer kept (as the consumer, which holds
// it, or as a provider that does not), again after it was released, of an
// address never held, or of null; in the consumer's name, another
// provider's, or the core's, which gives back nothing (the core's hold is
// the dispatch loop's, whatever a plugin says).
void Sender::Release(Input& input) {
  const uint8_t choice = input.U8();
  void* payload = nullptr;
  uint32_t holder = kConsumer;
  switch (choice % 4) {
    case 0:
    case 1: {
      WaitDelivered();  // what is kept is known once it has been delivered
      std::lock_guard<std::mutex> lock(run->mutex);
      if (!run->kept.empty()) payload = run->kept[input.U8() % run->kept.size()];
      break;
    }
    case 2:
      payload = &foreign_[input.U8() % sizeof foreign_];
      break;
    default:
      break;
  }
  if (choice & 0x10) holder = Provider(input);
  // Out of the account before the release: once the table lets go, the
  // address may be a new payload's, which the consumer must not release
  // from its Write in the name of this one.
  if (holder == kConsumer && payload != nullptr) {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->held.erase(payload);
  }
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  DVR_INIT_RECORD(event, 1);
  event.eventType = DVR_EVENT_RELEASE;
  event.providerID = holder;
  event.data = payload;
  event.len = input.U8();
  _EventParmsOut out{sizeof out, 1, kUntouched};
  FUZZ_CHECK(CoreEventForwarder(&event, &out) == 0);
  FUZZ_CHECK(out.result == kUntouched);
}

void Sender::Step(Input& input) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  DVR_INIT_RECORD(event, 1);
  const uint8_t op = input.U8();
  switch (op % 12) {
    case 0: {  // any record
      event.size = input.U8() & 1 ? input.U32() : sizeof event;
      event.version = input.U8() & 1 ? input.U32() : 1;
      event.providerID = Provider(input);
      event.requestID = input.U8() & 1 ? input.U8() : 0;
      event.eventType = input.U32();
      event.flags = input.U32();
      event.logLevel = static_cast<int32_t>(input.U32());
      event.keyFrame = input.U8();
      const std::string extra = input.Bytes(8);
      std::memcpy(event.extra0, extra.data(), extra.size());
      // A packet for the parent must be a buffer of the heap.
      if (event.eventType == DVR_EVENT_TO_PARENT) {
        SendToParent(input);
        return;
      }
      break;
    }
    case 1: {  // a media frame
      event.providerID = Provider(input);
      const uint8_t choice = input.U8();
      event.eventType = choice & 1 ? DVR_EVENT_AUDIO : DVR_EVENT_VIDEO;
      event.flags = DVR_FLAG_FRAME | (choice & 2 ? input.U8() : 0);
      event.keyFrame = choice & 4 ? 1 : (choice & 8 ? input.U8() : 0);
      // Runs of frames: a camera's stream between key frames.
      const int repeat = choice & 0x10 ? 1 + input.U8() * 4 : 1;
      const uint32_t length = Length(input, static_cast<uint32_t>(repeat));
      const std::string payload = input.Bytes(length);
      event.len = length;
      for (int i = 0; i < repeat; ++i) {
        SendEvent(event, &payload, false, 0);
        event.keyFrame = 0;
      }
      return;
    }
    case 2: {  // a log message
      event.providerID = Provider(input);
      event.eventType = DVR_EVENT_LOG | (input.U8() & 1 ? DVR_EVENT_CLASS_4 : 0);
      event.flags = DVR_FLAG_LOG_MESSAGE | (input.U8() & 1 ? DVR_FLAG_FRAME : 0);
      static constexpr int32_t kLevels[] = {0, 1, 24, 25, 26, 50, 75, 99, 100, 101, -1};
      const uint8_t level = input.U8();
      event.logLevel =
          level < 200 ? kLevels[level % std::size(kLevels)] : static_cast<int32_t>(input.U32());
      break;
    }
    case 3:  // a level query
      event.providerID = Provider(input);
      event.eventType = DVR_EVENT_LOG;
      event.flags = DVR_FLAG_LEVEL_QUERY | (input.U8() & 1 ? DVR_FLAG_LOG_MESSAGE : 0);
      SendEvent(event, nullptr, false, 0);
      return;
    case 4: {  // a configuration event
      event.providerID = Provider(input);
      event.eventType = DVR_EVENT_CONFIG | (input.U8() & 1 ? DVR_EVENT_CLASS_4 : 0);
      event.flags = input.U8() & 1 ? 0x1000010 : 0;
      if (input.U8() & 1) {
        // An update as a plugin sends one.
        static constexpr const char* kIds[] = {"262144",      "4259840",  "4325376",
                                               "-2147483648", "16711680", "1"};
        const char* id = kIds[input.U8() % std::size(kIds)];
        const int level = static_cast<int8_t>(input.U8());
        const std::string text = std::string("<Ovix Delta=\"") + (input.U8() & 1 ? "0" : "1") +
                                 "\"><Modules><Module><Plugin ID=\"" + id + "\" LogLevel=\"" +
                                 std::to_string(level) + "\"/></Module></Modules></Ovix>";
        event.len = static_cast<uint32_t>(text.size());
        SendEvent(event, &text, false, 0);
        return;
      }
      break;
    }
    case 5:
      SendToParent(input);
      return;
    case 6:
      Release(input);
      return;
    case 7: {  // a read request: its payload is the script of the sender's Read
      event.providerID = 0;
      event.eventType = input.U8() & 1 ? DVR_EVENT_VIDEO : DVR_EVENT_CLASS_4 | DVR_EVENT_LOG;
      event.flags = input.U8() & 1 ? DVR_FLAG_FRAME : input.U32();
      event.requestID = input.U8();
      break;
    }
    case 8:  // a cancel
      event.providerID = 0;
      event.eventType = DVR_EVENT_CANCEL;
      event.requestID = input.U8();
      SendEvent(event, nullptr, false, 0);
      return;
    case 9:  // the memory monitor's verdict, which its tick would give
      throttled_ = !throttled_;
      // The tick is not armed in this core; the target plays its part.
      const_cast<std::atomic<bool>&>(core_.memoryMonitor.Throttled()).store(throttled_);
      return;
    case 10:
      WaitDelivered();
      return;
    default:
      if (op & 0x80) {
        core_.RequestStop();
        stopping_ = true;
      }
      return;
  }
  // The data: null with or without a length, or a buffer that holds them.
  const uint8_t mode = input.U8();
  const uint32_t length = Length(input);
  event.len = length;
  const bool failAllocation = (mode & 0x0C) == 0x0C;
  const uint8_t keep = (mode >> 4) & (kKeep | kReleaseKept | kSendFromWrite);
  if (mode % 4 == 0) {
    if (mode & 0x20) event.len = input.U32();
    SendEvent(event, nullptr, failAllocation, keep);
    return;
  }
  const std::string payload = input.Bytes(length);
  SendEvent(event, &payload, failAllocation, keep);
}

void Sender::Finish(std::thread& loop, std::thread& io) {
  core_.RequestStop();
  loop.join();
  // As the teardown: the updates still handed over, then the packets the
  // parent is still to get.
  boost::asio::post(core_.io, [this] { FinishConfigurationSaves(core_); });
  core_.parentLink.FinishSending(std::chrono::seconds(10));
  io.join();
  core_.parentLink.FreeUnsent();
  for (PLUGININFO& plugin : core_.plugins.MainThread()) plugin.users->WaitIdle();

  std::lock_guard<std::mutex> lock(run->mutex);
  for (const auto& [key, expected] : run->expected) {
    FUZZ_CHECK(expected.queued && expected.delivered);
  }
  FUZZ_CHECK(run->updates.empty());
  // Only the consumer holds anything now: what it kept and did not release.
  std::set<const void*> stillHeld;
  for (const HeldPayload& held : core_.leakTable.StillHeld()) {
    FUZZ_CHECK(held.holders.size() == 1 && held.holders.front() == kConsumer);
    stillHeld.insert(held.payload);
  }
  FUZZ_CHECK(stillHeld == std::set<const void*>(run->held.begin(), run->held.end()));
}

void AddPlugins(FuzzCore& core) {
  PLUGININFO sender;
  sender.fileName = "sender.so";
  sender.loadOut.size = sizeof sender.loadOut;
  sender.loadOut.version = 2;
  sender.loadOut.ID = kSender;
  sender.loadOut.eventMasks[0] = DVR_MASK_ALL;  // requests of video
  sender.loadOut.eventMasks[2] = DVR_REQUEST_MASK(DVR_FLAG_FRAME);
  sender.loadOut.servesReads = 1;
  sender.Read = SenderRead;
  core.plugins.Append(std::move(sender));

  PLUGININFO consumer;
  consumer.fileName = "consumer.so";
  consumer.loadOut.size = sizeof consumer.loadOut;
  consumer.loadOut.version = 2;
  consumer.loadOut.ID = kConsumer;
  for (uint32_t& mask : consumer.loadOut.eventMasks) mask = DVR_MASK_ALL;
  consumer.loadOut.acceptsWrites = 1;
  consumer.Write = ConsumerWrite;
  consumer.IOCTL = ConsumerIoctl;
  core.plugins.Append(std::move(consumer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    UseScratchFiles();
    payloadAllocator = AllocatePayload;
    SystemLog() = CaptureSyslog;
    return true;
  }();
  (void)installed;
  Input input(data, size);
  const uint8_t setup = input.U8();
  const bool linked = (setup & 1) == 0;

  const ScratchDirectory directory;
  Run state;
  run = &state;
  std::vector<std::string> received;
  std::vector<std::string> sent;
  {
    std::unique_ptr<ParentEnd> parent;
    auto core = std::make_unique<FuzzCore>();
    if (linked) {
      int pair[2];
      FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
      FUZZ_CHECK(!core->parentLink.Adopt(pair[1]));
      parent = std::make_unique<ParentEnd>(pair[0]);
    }
    AddPlugins(*core);
    auto work = boost::asio::make_work_guard(core->io);
    std::thread io([&core] { core->io.run(); });
    std::thread loop([&core] { RunDispatchLoop(*core); });

    Sender sender(*core, linked);
    while (!input.Empty()) sender.Step(input);
    sender.Finish(loop, io);
    work.reset();
    sent = sender.ParentPackets();
    // The core's end of the link closes with the core.
    core.reset();
    if (parent) received = parent->Packets();
  }
  run = nullptr;
  // What the parent got: every accepted buffer, whole and in order, in
  // packets of at most the longest packet.
  FUZZ_CHECK(received == sent);
  return 0;
}
