/*
 * Takes one plugin library through its life as the host would and turns what was seen into text.
 * Inspect loads it, starts its worker if asked for, optionally feeds it events, closes and unloads
 * it, and fills an Inspection; Report, EventVerdict, Warnings and VerifyFailures then only read
 * that record. Meanwhile the plugin calls PluginInfoEventCallback from its own threads, which
 * stores each event in the Recorder and hands releases to Holds. Both are process-wide and guarded
 * by their own mutex, and Inspect clears the Recorder at its start, so inspections must run one
 * after another.
 */
#include "tools/plugin-info/inspection.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/clock.h"
#include "core/sync.h"
#include "events/matching.h"
#include "host/host.h"
#include "host/plugin_calls.h"
#include "plugin_api/dvr_records.h"

namespace plugininfo {

namespace {

// Entry i is the class whose mask is eventMasks[i], so the order must match that array: Report and
// ReplyWarnings print the two side by side. The index is not the bit number throughout, as 0x400
// is bit 10 but index 8.
constexpr uint32_t kClasses[DVR_SUBSCRIBABLE_CLASSES] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                                         0x20, 0x40, 0x80, 0x400};
constexpr int kClass20 = 5;  // eventMasks index of class 0x20: a closing key, not a subscription
constexpr uint32_t kMaskBit24 = 0x01000000u;
constexpr uint32_t kMaskBit25 = 0x02000000u;

// The exact event types the core answers itself: never queued, never a read
// request, whatever the providerID.
bool HandledByCore(uint32_t eventType) {
  // Whole values are compared, not bits: a type that combines one of these with another class bit
  // is not the core's own and goes on through the delivery rules.
  return eventType == DVR_EVENT_RELEASE || eventType == DVR_EVENT_CANCEL ||
         eventType == DVR_EVENT_TO_PARENT;
}

// Formats into a fixed buffer, so a result longer than 1023 characters is cut there. Text of
// unbounded length, such as the library path in Report, is joined with + instead. The attribute
// makes the compiler check the arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// What the plugin sends, from any thread. A leaked singleton: a thread the
// plugin leaves running (ID 0x00470000, a worker that did not return) may
// still call in while the process ends.
class Recorder {
 public:
  // Must run before the library is loaded, because the plugin can already send events from inside
  // its Load.
  void Begin() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    events_.clear();
    count_ = 0;
    duringLoad_ = true;
  }
  // The phase goes by time, not by thread: an event from a thread that Load started counts as
  // after Load once this has run.
  void EndLoad() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    duringLoad_ = false;
  }
  // The phase is stamped here under the lock, whatever the caller put in the event. Counting goes
  // on after the list is full, so a flood costs no memory but still shows: five events past the
  // limit leave count_ five above events_.size(), and Report prints that difference.
  void Add(SentEvent event) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    event.duringLoad = duringLoad_;
    ++count_;
    if (events_.size() < Inspection::kKeptEvents) events_.push_back(std::move(event));
  }
  // Copies instead of moving, since a plugin thread that is still running may call Add later. What
  // arrives after this call is missing from the inspection.
  void Take(Inspection& inspection) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    inspection.events = events_;
    inspection.eventCount = count_;
  }

 private:
  Mutex mutex_;
  bool duringLoad_ GUARDED_BY(mutex_) = false;
  std::vector<SentEvent> events_ GUARDED_BY(mutex_);
  size_t count_ GUARDED_BY(mutex_) = 0;
};

Recorder& TheRecorder() {
  static Recorder* recorder = new Recorder;
  return *recorder;
}

// The fed payloads and who holds them: the tool while it delivers one (as
// the core holds a payload over its delivery), the plugin from just before
// its Write until its release event, or at once after Write when it did not
// keep it. A payload is freed when neither holds it. A leaked singleton, as
// the recorder: a release may come from a thread the plugin leaves running.
class Holds {
 public:
  // Needs the ID from the Load reply and must come before the first Write, or the plugin's early
  // releases would be ignored and their payloads counted as still held.
  void Arm(uint32_t pluginId) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    armed_ = true;
    pluginId_ = pluginId;
  }
  // The two holds on a new payload, before its Write.
  void Hold(void* payload, uint32_t len) EXCLUDES(mutex_) {
    // A feed of size 0, or a failed allocation, has no memory to track, so it gets no entry here
    // and none is looked for in Delivered.
    if (payload == nullptr) return;
    MutexLock lock(mutex_);
    // Both holds are set before the plugin sees the pointer. A release sent from inside Write, or
    // from another thread before Write returns, then finds its entry, and the tool's hold keeps
    // the memory alive until Delivered.
    blocks_[payload] = Block{len, true, true};
  }
  // After Write: the plugin's hold ends unless it kept the payload, then the
  // tool's.
  void Delivered(void* payload, bool kept) EXCLUDES(mutex_) {
    if (payload == nullptr) return;
    void* freed = nullptr;
    {
      MutexLock lock(mutex_);
      const auto it = blocks_.find(payload);
      if (it == blocks_.end()) return;
      // A plugin may release inside Write and still answer keep. Release has then already cleared
      // the plugin's hold, so clearing the tool's hold below leaves none and the payload is freed
      // here.
      if (!kept) it->second.plugin = false;
      it->second.tool = false;
      if (!it->second.plugin) {
        freed = payload;
        // The entry goes before the memory does: malloc may hand out the same address again as
        // soon as it is freed, and a stale entry would then be mistaken for the new payload's.
        blocks_.erase(it);
      }
    }
    // The pointer is still null when the plugin keeps its hold, and free does nothing with null.
    // Freeing outside the block keeps the lock short.
    std::free(freed);
  }
  // A release event. Ignored before Arm (no feed) and under another
  // provider's ID; one for a payload the plugin does not hold is counted.
  void Release(void* payload, uint32_t providerID) EXCLUDES(mutex_) {
    void* freed = nullptr;
    {
      MutexLock lock(mutex_);
      if (!armed_ || providerID != pluginId_ || payload == nullptr) return;
      const auto it = blocks_.find(payload);
      // A second release lands here in two ways: the entry is gone because the tool had let go
      // too, or it is still there with the plugin's hold cleared because Write has not returned.
      // The pointer is only looked up, not followed, so an address that was never fed is merely
      // counted.
      if (it == blocks_.end() || !it->second.plugin) {
        ++stray_;
        return;
      }
      it->second.plugin = false;
      ++released_;
      // While the tool still holds the payload, its Write is in progress or has just returned, and
      // Delivered will do the freeing.
      if (!it->second.tool) {
        freed = payload;
        blocks_.erase(it);
      }
    }
    std::free(freed);
  }
  // A snapshot for the report. Inspect takes it after Close and before Unload, so a payload the
  // plugin releases only in Unload is still counted as held.
  void Count(FeedResult& feed) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    feed.released = released_;
    feed.strayReleases = stray_;
    feed.heldAfterClose = static_cast<uint32_t>(blocks_.size());
    feed.heldBytesAfterClose = 0;
    for (const auto& [payload, block] : blocks_) feed.heldBytesAfterClose += block.len;
  }
  // Once nothing of the plugin can run any more: frees what it still holds.
  void FreeAll() EXCLUDES(mutex_) {
    std::unordered_map<void*, Block> blocks;
    {
      MutexLock lock(mutex_);
      // Emptying the map and disarming under one lock means a late release finds nothing to free,
      // so no payload is freed twice. The memory itself is freed after the lock is dropped.
      blocks.swap(blocks_);
      armed_ = false;
    }
    for (const auto& [payload, block] : blocks) std::free(payload);
  }

 private:
  // An entry exists while at least one of the two holds is set; whichever of Delivered and Release
  // clears the last one removes it and frees the payload. The length only serves the byte total in
  // Count.
  struct Block {
    uint32_t len;
    bool tool;
    bool plugin;
  };
  Mutex mutex_;
  bool armed_ GUARDED_BY(mutex_) = false;
  uint32_t pluginId_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<void*, Block> blocks_ GUARDED_BY(mutex_);
  uint32_t released_ GUARDED_BY(mutex_) = 0;
  uint32_t stray_ GUARDED_BY(mutex_) = 0;
};

Holds& TheHolds() {
  static Holds* holds = new Holds;
  return *holds;
}

// The end of the worker thread's IOCTL code 1, for a bounded wait on it.
struct WorkerEnd {
  Mutex mutex;
  std::condition_variable cond;
  bool returned GUARDED_BY(mutex) = false;
};

// The opaque core pointer of the Load record: not null, as for a table
// plugin (a null core marks the shutdown's separately loaded log instance).
char coreToken;

}  // namespace

// The log-message flag wins: an event with both flags is a message, so this and LogMessage cannot
// both hold. LevelQueryEvent below makes the same test on bare values, and the two must stay
// alike.
bool SentEvent::LevelQuery() const {
  return (eventType & DVR_EVENT_LOG) && !(flags & DVR_FLAG_LOG_MESSAGE) &&
         (flags & DVR_FLAG_LEVEL_QUERY);
}
bool SentEvent::LogMessage() const {
  return (eventType & DVR_EVENT_LOG) && (flags & DVR_FLAG_LOG_MESSAGE);
}
bool SentEvent::VideoFrame() const {
  return (eventType & DVR_EVENT_VIDEO) && (flags & DVR_FLAG_FRAME);
}

}  // namespace plugininfo

// The plugin's eventCallback. Any thread.
extern "C" int PluginInfoEventCallback(_EventParmsIn* in, _EventParmsOut* out) noexcept {
  using plugininfo::SentEvent;
  // Without both records there is nothing to read or answer, and the call leaves no trace in the
  // event count.
  if (in == nullptr || out == nullptr) return 0;
  SentEvent event;
  event.recordSize = in->size;
  event.eventType = in->eventType;
  event.flags = in->flags;
  event.providerID = in->providerID;
  event.requestID = in->requestID;
  event.len = in->len;
  // Only the presence of the data is noted, and a log message's text is copied below, because the
  // pointer may no longer be valid when the report is made.
  event.hasData = in->data != nullptr;
  event.logLevel = in->logLevel;
  event.keyFrame = in->keyFrame;
  // The out-record is read before the answer is written into it further down, so that
  // EventWarnings judges what the plugin had set and not this function's own result.
  event.outSize = out->size;
  event.outVersion = out->version;
  event.outResult = out->result;
  if (event.LogMessage() && in->data != nullptr) {
    const auto* text = static_cast<const char*>(in->data);
    // The search stops at len, as the text may lack its NUL. "abcd" sent with len 5 gives length
    // 4, which is below 5, so the NUL was counted; sent with len 4 it gives length 4 again and
    // nulWithinLen is false.
    const size_t length = strnlen(text, in->len);
    event.text.assign(text, length);
    event.nulWithinLen = length < in->len;
  }
  // The core answers a release with nothing and takes over a parent packet.
  if (in->eventType == DVR_EVENT_TO_PARENT) std::free(in->data);
  // Holds finishes before the Recorder is entered, so neither mutex is taken while the other is
  // held.
  if (in->eventType == DVR_EVENT_RELEASE) plugininfo::TheHolds().Release(in->data, in->providerID);
  if (in->eventType != DVR_EVENT_RELEASE) out->result = event.LevelQuery() ? DVR_LOG_NONE : 0;
  plugininfo::TheRecorder().Add(std::move(event));
  return 0;
}

namespace plugininfo {

namespace {

// What the delivery rule makes of an event for the plugin: whether it goes
// through Write, and the answer in words.
struct Delivery {
  // False does not mean that the event stays away from the plugin: a configuration event has false
  // here with an answer that begins with yes, since it goes through IOCTL.
  bool write = false;
  std::string answer;
};
Delivery DeliveryOf(const Inspection& r, uint32_t eventType, uint32_t flags);

// A fresh payload for a fed event: a log message's is text with its NUL,
// any other's counts its bytes. Null for size 0.
void* FedPayload(const Feed& feed, uint32_t index) {
  if (feed.size == 0) return nullptr;
  // Comes from malloc because Holds gives it back with free.
  auto* bytes = static_cast<uint8_t*>(std::malloc(feed.size));
  if (bytes == nullptr) return nullptr;
  const bool text = (feed.eventType & DVR_EVENT_LOG) && (feed.flags & DVR_FLAG_LOG_MESSAGE);
  for (uint32_t i = 0; i < feed.size; ++i) {
    // Successive messages start one letter later, so they can be told apart: index 2 with size 4
    // yields "cde" and the NUL. Other payloads count up and wrap at 256, so byte 300 holds 44.
    bytes[i] = text ? static_cast<uint8_t>('a' + (index + i) % 26) : static_cast<uint8_t>(i);
  }
  // The NUL replaces the last letter, so the size includes it, as a log message's len must. Size 1
  // is thus an empty message.
  if (text) bytes[feed.size - 1] = '\0';
  return bytes;
}

// Open, then the fed events through Write, as the dispatch loop delivers
// them to this one plugin.
FeedResult RunFeed(const Inspection& r, const host::EntryPoints& entries, const Feed& feed) {
  FeedResult result;
  result.request = feed;
  _OpenParmsIn openIn;
  DVR_INIT_RECORD(openIn, 1);
  openIn.mode = 0;
  _OpenParmsOut openOut;
  DVR_INIT_RECORD(openOut, 1);
  // This is where Open is called, so an inspection without a feed has no Open. Its result is noted
  // for the report but does not stop the feed.
  result.openResult = DvrCallEntry(entries.Open, &openIn, &openOut);

  const Delivery delivery = DeliveryOf(r, feed.eventType, feed.flags);
  // Tested before the general answer, because DeliveryOf answers a configuration event with a yes,
  // which would make no sense as the reason why nothing was fed.
  if ((feed.eventType & DVR_EVENT_CONFIG) != 0 && !HandledByCore(feed.eventType)) {
    result.notDelivered =
        "a configuration event reaches the plugin through IOCTL code 2, not Write";
    return result;
  }
  if (!delivery.write) {
    result.notDelivered = delivery.answer;
    return result;
  }
  const bool media = (feed.eventType & (DVR_EVENT_VIDEO | DVR_EVENT_AUDIO)) != 0 &&
                     (feed.flags & DVR_FLAG_FRAME) != 0;
  for (uint32_t i = 0; i < feed.count; ++i) {
    _WriteParmsIn in;
    DVR_INIT_RECORD(in, 1);
    in.data = FedPayload(feed, i);
    // The length follows the pointer, so a failed allocation becomes an event without data instead
    // of a null pointer with a length.
    in.len = in.data != nullptr ? feed.size : 0;
    in.providerID = kFeedProvider;
    in.eventType = feed.eventType;
    in.flags = feed.flags;
    if ((feed.eventType & DVR_EVENT_LOG) != 0) in.logLevel = DVR_LOG_STATUS;
    // The first frame fed is marked as a key frame and the rest are not, so three frames carry 1,
    // 0, 0. The core drops video until a key frame arrives, so a stream from it would begin the
    // same way.
    in.keyFrame = media && i == 0 ? 1 : 0;
    // Kept apart because the plugin gets the record by address and could change its data field;
    // the holds must go by the address that was allocated.
    void* const payload = in.data;
    TheHolds().Hold(payload, in.len);
    _WriteParmsOut out;
    DVR_INIT_RECORD(out, 1);
    const int written = DvrCallEntry(entries.Write, &in, &out);
    ++result.delivered;
    // The increment sits behind the &&, so it runs for each failed Write, while the body runs only
    // when the count was still 0. With failures on the second and fifth event, the fields describe
    // the second and the count ends at 2.
    if ((written != 0 || out.error != 0) && result.writeFailures++ == 0) {
      result.firstFailureResult = written;
      result.firstFailureError = out.error;
    }
    // A keep answer for an event without a payload is not counted, as there is nothing that the
    // plugin could release later.
    const bool kept = out.keep != 0 && payload != nullptr;
    if (kept) ++result.kept;
    TheHolds().Delivered(payload, kept);
  }
  return result;
}

}  // namespace

// Runs the steps in the host's order and returns early when one fails. A return leaves the fields
// of the later steps unset, so readers must first look at opened, loadCalled, rejection,
// workerStarted, unloaded or feed.
Inspection Inspect(const std::string& path, const Timing& timing, const std::optional<Feed>& feed) {
  Inspection r;
  r.path = path;
  r.fileName = std::filesystem::path(path).filename().string();
  TheRecorder().Begin();

  // A bare name would make dlopen search the library path. A library in a
  // directory named as the core's plugin directories is checked with the
  // directory above as the executable's.
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  // For /opt/app/plugins/a.so the directory name is "plugins", and /opt/app is passed as the
  // executable's directory.
  const std::string directoryName = absolute.parent_path().filename().string();
  const bool besideCore = directoryName == "plugins" || directoryName == "protected-plugins";
  const host::LoadedLibrary loaded = host::OpenAndLoad(
      {.path = absolute.string(),
       .exeDirectory = besideCore ? absolute.parent_path().parent_path().string() : std::string(),
       .required = host::Required::kLoad,
       .core = &coreToken,
       .eventCallback = PluginInfoEventCallback,
       .clock = SystemClock()});
  switch (loaded.stage) {
    case host::LoadedLibrary::kRefused:
      r.rejection = host::Refused(r.fileName, loaded.refusal);
      return r;
    case host::LoadedLibrary::kNotOpened:
      r.rejection = host::OpenFailed(r.fileName, loaded.openError);
      return r;
    case host::LoadedLibrary::kEntryMissing:
      // The library did open and only lacks Load, so its entry points are still recorded for
      // Report to list.
      r.opened = true;
      r.exports = loaded.entries;
      r.rejection = host::MissingLoad(r.fileName);
      return r;
    case host::LoadedLibrary::kLoadCalled:
      break;
  }
  r.opened = true;
  r.exports = loaded.entries;
  const host::EntryPoints& entries = loaded.entries;
  void* handle = loaded.handle;
  r.reply = loaded.reply;
  r.loadCalled = true;
  r.loadResult = loaded.result;
  TheRecorder().EndLoad();
  r.rejection = host::RejectAfterLoad(r.fileName, r.loadResult, r.reply, r.reply.ID == DVR_ID_CORE);
  if (r.rejection) {
    // A library rejected after Load gets neither Close nor Unload. The events are taken after the
    // closing, so that what it sends while being closed is included.
    Loader().close(handle);
    TheRecorder().Take(r);
    return r;
  }

  // The worker thread runs the host's worker body and then says it is done,
  // so that its end can be awaited with a bound.
  std::thread worker;
  // Shared between this function and the worker, because a worker that does not return is detached
  // and may set the flag long after Inspect has gone. For the same reason the thread copies the
  // IOCTL pointer and refers to no local variable.
  const auto end = std::make_shared<WorkerEnd>();
  if (r.reply.wantsWorkerThread != 0) {
    worker = std::thread([ioctl = entries.IOCTL, end] {
      host::RunWorker(ioctl);
      // Setting the flag under the mutex keeps the wait below from missing the change between its
      // test and its sleep.
      MutexLock lock(end->mutex);
      end->returned = true;
      end->cond.notify_all();
    });
    r.workerStarted = true;
  }
  if (feed) {
    TheHolds().Arm(r.reply.ID);
    r.feed = RunFeed(r, entries, *feed);
  }
  // Gives the worker and the plugin's own threads time to run and to send events before Close.
  std::this_thread::sleep_for(timing.runFor);

  if (worker.joinable()) {
    MutexLock lock(end->mutex);
    // Has to be read before Close: after it a return is what the plugin should do, while before it
    // the return is worth a warning.
    r.workerReturnedBeforeClose = end->returned;
  }

  _CloseParmsIn closeIn;
  DVR_INIT_RECORD(closeIn, 1);
  _CloseParmsOut closeOut;
  DVR_INIT_RECORD(closeOut, 1);
  r.closeResult = DvrCallEntry(entries.Close, &closeIn, &closeOut);
  r.closeError = closeOut.error;

  if (worker.joinable()) {
    // Fixed once, so that waking early does not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timing.workerWait;
    {
      MutexLock lock(end->mutex);
      // A condition variable can wake without a notification, so the flag is tested again each
      // time. After the loop the flag itself is read, not the outcome of the wait, so a worker
      // that finishes right at the deadline still counts as returned.
      while (!end->returned && lock.WaitUntil(end->cond, deadline)) {
      }
      r.workerReturned = end->returned;
    }
    // Destroying a std::thread that is still joinable ends the whole process, so a stuck worker
    // has to be detached before this function returns.
    if (!r.workerReturned) {
      // Still inside the library: no Unload, no dlclose, and what it holds
      // stays allocated.
      worker.detach();
      if (r.feed) TheHolds().Count(*r.feed);
      TheRecorder().Take(r);
      return r;
    }
    // The flag is the last thing the worker sets, so this wait is short. Unload may unmap the code
    // the thread ran in, which is why it must be over first.
    worker.join();
  }
  // Counted before the take-down, which is the state after Close that VerifyFailures judges.
  if (r.feed) TheHolds().Count(*r.feed);

  // The host's take-down: Unload, then the library (never 0x00470000's).
  std::thread noReader;
  r.libraryClosed = r.reply.ID != DVR_ID_NEVER_CLOSED;
  // Neither thread passed here is joinable: no reader was ever started, and the worker was joined
  // above or never ran.
  const auto unloaded = host::TakeDown(
      {r.fileName, noReader, worker, nullptr, entries.Unload, handle, r.libraryClosed}, {});
  r.unloaded = true;
  r.unloadResult = unloaded.result;
  r.unloadError = unloaded.out.error;
  // Threads of a library that stays mapped may still release.
  if (r.feed && r.libraryClosed) TheHolds().FreeAll();
  // Taken last so that events sent during Unload are part of the report.
  TheRecorder().Take(r);
  return r;
}

namespace {

// Matches the exact ID. One that merely shares a special ID's level index gives "none" here and a
// warning in ReplyWarnings.
const char* SpecialMeaning(uint32_t id) {
  switch (id) {
    case DVR_ID_PLACED_FIRST:
      return "placed first in the table";
    case DVR_ID_REMOVED_FIRST:
      return "taken out first at shutdown";
    case DVR_ID_NEVER_CLOSED:
      return "its library is never closed";
    case DVR_ID_CORE:
      return "the core's own";
    default:
      return "none";
  }
}

// Asks the host's own rule first and then looks for the reason of a refusal. The last line is what
// remains, so it is right only while that rule refuses for no reason beyond the three told apart
// here.
std::string DefaultLevelLine(const _LoadParmsOut& reply) {
  const int32_t level = reply.defaultLogLevel;
  if (host::RecordsDefaultLevel(reply.ID, level)) {
    return Format("%d (recorded as the threshold unless one is set)", level);
  }
  if (level == 0) return "0 (none; not recorded)";
  if (DVR_LEVEL_INDEX(reply.ID) >= DVR_LEVEL_TABLE_SIZE) {
    return Format("%d (not recorded: level index %u has no entry)", level,
                  DVR_LEVEL_INDEX(reply.ID));
  }
  return Format("%d (not recorded: outside -1..100)", level);
}

// Printable text: non-printable bytes as \xNN, cut at 120 characters.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < 120; ++i) {
    // Without the unsigned type a byte of 0x80 or more could be sign-extended and print as eight
    // hex digits instead of two.
    const auto c = static_cast<unsigned char>(text[i]);
    // The quote and the backslash are escaped too, so the closing quote stays unambiguous: a"b is
    // shown with \x22 in its middle. With 120 bytes of four characters at most, the result also
    // fits the buffer of Format.
    if (c >= ' ' && c < 127 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += Format("\\x%02x", c);
    }
  }
  return out + (text.size() > 120 ? "\"..." : "\"");
}

std::string EventLine(const SentEvent& e) {
  std::string line =
      Format("  class 0x%x flags 0x%x provider 0x%08X", e.eventType, e.flags, e.providerID);
  if (e.requestID != 0) line += Format(" request %u", e.requestID);
  if (e.LevelQuery()) return line + " (level query, answered -1)";
  line += Format(" len %u", e.len);
  if (e.LogMessage()) return line + Format(" level %d %s", e.logLevel, Quoted(e.text).c_str());
  if (e.VideoFrame()) line += Format(" keyFrame %u", e.keyFrame);
  if (e.eventType == DVR_EVENT_RELEASE) line += e.hasData ? " (release)" : " (release of NULL)";
  // The core's own types are left out because a cancel or a packet for the parent may have
  // provider 0 without asking for a read.
  if (!HandledByCore(e.eventType) && e.providerID == 0) line += " (a read request)";
  return line;
}

// The events of one phase: their count and the first kListed of them.
void AppendEvents(std::string& out, const Inspection& r, bool duringLoad) {
  constexpr size_t kListed = 20;
  size_t count = 0;
  std::string lines;
  for (const SentEvent& e : r.events) {
    if (e.duringLoad != duringLoad) continue;
    // Counting continues past the listed ones: 23 events print 20 lines and "... and 3 more". Only
    // events the Recorder kept are counted here.
    if (++count <= kListed) lines += EventLine(e) + "\n";
  }
  out += Format("events sent %s: %zu\n", duringLoad ? "from Load" : "after Load", count);
  out += lines;
  if (count > kListed) out += Format("  ... and %zu more\n", count - kListed);
}

}  // namespace

// Prints as far as the inspection got: exports once the library opened, the reply once Load was
// called, and the later steps only for an accepted library.
std::string Report(const Inspection& r) {
  std::string out;
  out += "library: " + r.path + "\n";
  out += "provider name: " + host::ProviderName(r.fileName) + "\n";
  if (r.opened) {
    std::string exported, missing;
    // Each table entry names a member of EntryPoints, so the expression below reads that entry's
    // address; null puts the name on the missing list.
    for (const host::EntryPointName& entry : host::kEntryPointNames) {
      (r.exports.*entry.member != nullptr ? exported : missing) += std::string(" ") + entry.name;
    }
    out += "exports:" + (exported.empty() ? std::string(" -") : exported) + "\n";
    out += "does not export:" + (missing.empty() ? std::string(" -") : missing) + "\n";
  }
  if (r.loadCalled) {
    const _LoadParmsOut& reply = r.reply;
    out += Format("Load: returned %d, error %d\n", r.loadResult, reply.error);
    out += Format("ID: 0x%08X\n", reply.ID);
    out += Format("level index: %u\n", DVR_LEVEL_INDEX(reply.ID));
    out += std::string("special ID: ") + SpecialMeaning(reply.ID) + "\n";
    for (int i = 0; i < DVR_SUBSCRIBABLE_CLASSES; ++i) {
      out += Format("mask of class 0x%x: 0x%08X\n", kClasses[i], reply.eventMasks[i]);
    }
    out += Format("worker thread: %s\n", reply.wantsWorkerThread ? "yes" : "no");
    out += Format("serves reads: %s\n", reply.servesReads ? "yes" : "no");
    out += Format("accepts writes: %s\n", reply.acceptsWrites ? "yes" : "no");
    out += "default log level: " + DefaultLevelLine(reply) + "\n";
  }
  if (r.rejection) {
    out += Format("host: rejects the library (level %d): %s\n", r.rejection->level,
                  r.rejection->line.c_str());
  } else {
    out += "host: accepts the library\n";
    if (r.feed) {
      const FeedResult& f = *r.feed;
      out += Format("Open: returned %d%s\n", f.openResult,
                    (r.exports.Open != nullptr) ? "" : " (not exported)");
      out += Format(
          "feed: %u events of class 0x%x flags 0x%x, %u payload bytes each, provider "
          "0x%08X\n",
          f.request.count, f.request.eventType, f.request.flags, f.request.size, kFeedProvider);
      // The joined string is a temporary that lives until the end of the whole statement, so its
      // c_str() is still valid while Format reads it.
      out += Format("fed events delivered: %u%s\n", f.delivered,
                    f.notDelivered.empty() ? "" : (" (" + f.notDelivered + ")").c_str());
      out += Format("fed events kept: %u\n", f.kept);
      out += Format("fed payloads released: %u\n", f.released);
      if (f.writeFailures != 0) {
        out += Format("fed Writes failed: %u (the first returned %d, error %d)\n", f.writeFailures,
                      f.firstFailureResult, f.firstFailureError);
      }
    }
    out += Format("Close: returned %d, error %d%s\n", r.closeResult, r.closeError,
                  (r.exports.Close != nullptr) ? "" : " (not exported)");
    if (r.workerStarted) {
      out += std::string("worker thread after Close: ") +
             (r.workerReturned ? "returned\n" : "still inside IOCTL code 1\n");
    }
    if (r.feed) {
      out +=
          Format("fed payloads still held after Close: %u (%llu bytes)\n", r.feed->heldAfterClose,
                 static_cast<unsigned long long>(r.feed->heldBytesAfterClose));
    }
    if (r.unloaded) {
      out += Format("Unload: returned %d, error %d%s\n", r.unloadResult, r.unloadError,
                    (r.exports.Unload != nullptr) ? "" : " (not exported)");
    }
    out += std::string("library closed: ") + (r.libraryClosed ? "yes" : "no") + "\n";
  }
  if (r.loadCalled) {
    AppendEvents(out, r, true);
    AppendEvents(out, r, false);
    if (r.eventCount > r.events.size()) {
      out +=
          Format("later events, neither kept nor checked: %zu\n", r.eventCount - r.events.size());
    }
  }
  return out;
}

namespace {

bool LevelQueryEvent(uint32_t eventType, uint32_t flags) {
  return (eventType & DVR_EVENT_LOG) && !(flags & DVR_FLAG_LOG_MESSAGE) &&
         (flags & DVR_FLAG_LEVEL_QUERY);
}

// The first test that applies decides, so the order matters. The reply of a rejected library is
// not consulted, and a configuration event is answered before acceptsWrites is looked at, because
// it does not travel through Write.
Delivery DeliveryOf(const Inspection& r, uint32_t eventType, uint32_t flags) {
  const _LoadParmsOut& reply = r.reply;
  if (!r.Accepted()) return {false, "no: the host rejects the library"};
  if (HandledByCore(eventType)) return {false, "no: the core handles this event itself"};
  if (LevelQueryEvent(eventType, flags)) {
    return {false, "no: the core answers a level query itself"};
  }
  if (eventType & DVR_EVENT_CONFIG) {
    return {false, "yes, through IOCTL code 2 (every plugin but the sender)"};
  }
  if (!reply.acceptsWrites) return {false, "no: the plugin does not accept writes"};
  if (DeliveryMatches(reply.eventMasks, eventType, flags)) {
    return {true, Format("yes, through Write (m = 0x%08X)", DVR_MASK(flags))};
  }
  return {false, Format("no: no mask of a class in 0x%x holds every bit of m = 0x%08X", eventType,
                        DVR_MASK(flags))};
}

}  // namespace

// Gives two independent answers for the same flags. Delivery forms m with DVR_MASK and a read
// request with DVR_REQUEST_MASK, so the m values in the two lines may differ.
std::string EventVerdict(const Inspection& r, uint32_t eventType, uint32_t flags) {
  const _LoadParmsOut& reply = r.reply;
  const std::string what = Format("class 0x%x flags 0x%x", eventType, flags);
  const std::string delivery = DeliveryOf(r, eventType, flags).answer;
  std::string request;
  if (!r.Accepted()) {
    request = "no: the host rejects the library";
  } else if (HandledByCore(eventType)) {
    request = "no: the core handles this event itself";
  } else if (!reply.servesReads) {
    request = "no: the plugin does not serve reads";
  } else if (RequestMatches(reply.eventMasks, eventType, flags)) {
    request = Format("yes, to Read on a request thread (m = 0x%08X)", DVR_REQUEST_MASK(flags));
  } else {
    request = Format("no: no mask of a class in 0x%x holds every bit of m = 0x%08X", eventType,
                     DVR_REQUEST_MASK(flags));
  }
  return "delivery of " + what + ": " + delivery + "\n" + "read request of " + what + ": " +
         request + "\n";
}

namespace {

void ReplyWarnings(const Inspection& r, std::vector<std::string>& out) {
  const _LoadParmsOut& reply = r.reply;
  const uint32_t id = reply.ID;
  const uint32_t index = DVR_LEVEL_INDEX(id);

  bool anyMask = false, anySubscription = false;
  for (int i = 0; i < DVR_SUBSCRIBABLE_CLASSES; ++i) {
    const uint32_t mask = reply.eventMasks[i];
    anyMask = anyMask || mask != 0;
    // A plugin that sets only the mask of class 0x20 has anyMask true and anySubscription false,
    // so it gets neither the all-zero warning nor the one about unused masks.
    anySubscription = anySubscription || (i != kClass20 && mask != 0);
    // A mask of 0x01000000 is reported, while 0x03000000 is not, since its bit 25 does match
    // frames.
    if (reply.acceptsWrites && (mask & kMaskBit24) && !(mask & kMaskBit25)) {
      out.push_back(Format(
          "the mask of class 0x%x (0x%08X) has bit 24 set, which no delivered event's m has: the "
          "frame flag 0x1000000 is subscribed as 0x2000000; build masks with DVR_MASK(flags), "
          "e.g. DVR_MASK_MEDIA_FRAMES",
          kClasses[i], mask));
    }
  }
  if (reply.acceptsWrites && !anyMask) {
    out.push_back(
        "the plugin accepts writes but all nine masks are 0: a mask of 0 takes only events whose "
        "flags are 0 (m = 0); build masks with DVR_MASK(flags), e.g. DVR_MASK_MEDIA_FRAMES or "
        "DVR_MASK_LOG_MESSAGES");
  }
  if (anySubscription && !reply.acceptsWrites && !reply.servesReads) {
    out.push_back(
        "masks are set but the plugin neither accepts writes nor serves reads: no event reaches "
        "it through them (acceptsWrites for Write, servesReads for read requests)");
  }

  if (reply.wantsWorkerThread && r.exports.IOCTL == nullptr) {
    out.push_back(
        "the plugin asks for a worker thread but does not export IOCTL: the thread "
        "ends at once");
  }
  if (reply.servesReads && r.exports.Read == nullptr) {
    out.push_back(
        "the plugin serves reads but does not export Read: its reader thread and its "
        "request threads end at once");
  }
  if (reply.acceptsWrites && r.exports.Write == nullptr) {
    out.push_back(
        "the plugin accepts writes but does not export Write: the events it "
        "subscribed to are never handed to it");
  }
  // Counts only threads that would really stay inside the plugin: a worker without IOCTL or a
  // reader without Read ends at once and needs no Close to stop it.
  if (r.exports.Close == nullptr && ((reply.wantsWorkerThread && (r.exports.IOCTL != nullptr)) ||
                                     (reply.servesReads && (r.exports.Read != nullptr)))) {
    out.push_back(
        "the plugin runs threads of the host (worker or reader) but does not export "
        "Close: nothing tells IOCTL code 1 or Read to return, and the host joins them "
        "at shutdown");
  }

  struct Special {
    uint32_t id;
    const char* meaning;
  };
  static constexpr Special kSpecial[] = {{DVR_ID_PLACED_FIRST, "placed first in the table"},
                                         {DVR_ID_REMOVED_FIRST, "taken out first at shutdown"},
                                         {DVR_ID_NEVER_CLOSED, "never closed"}};
  for (const Special& special : kSpecial) {
    // The low 16 bits do not enter the level index, so 0x00470001 shares it with 0x00470000 but
    // has none of the special treatment.
    if (index == DVR_LEVEL_INDEX(special.id) && id != special.id) {
      out.push_back(
          Format("ID 0x%08X shares level index %u with 0x%08X but is not it: only the "
                 "exact ID 0x%08X is %s",
                 id, index, special.id, special.id, special.meaning));
    }
  }
  if (id == 0) {
    out.push_back("ID 0 marks a read request: every event sent with providerID 0 starts one");
  }
  if (index == 0 && id != DVR_ID_CORE) {
    out.push_back(
        Format("ID 0x%08X has level index 0, the core's own: it shares the core's log "
               "threshold",
               id));
  }
  if (index >= DVR_LEVEL_TABLE_SIZE && (id & 0x0F000000u) == 0) {
    out.push_back(
        Format("ID 0x%08X has level index %u, past the level table (0..%d): it has no "
               "log threshold and its default log level is not recorded",
               id, index, DVR_LEVEL_TABLE_SIZE - 1));
  }
  const int32_t level = reply.defaultLogLevel;
  if (level < DVR_LOG_NONE || level > 100) {
    out.push_back(Format("default log level %d is outside -1..100 and is not recorded", level));
  }
}

// Also runs for a library rejected after Load, whose events were kept. If Load was not called the
// list is empty and nothing is added.
void EventWarnings(const Inspection& r, std::vector<std::string>& out) {
  const uint32_t id = r.reply.ID;
  // The classes of kClasses joined into one value, 0x4FF; a class added there must be added here.
  // Configuration is known but not subscribable, because it reaches plugins without a mask.
  constexpr uint32_t kSubscribable = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x400;
  constexpr uint32_t kKnownClasses = kSubscribable | DVR_EVENT_CONFIG;
  bool sawVideoFrame = false;
  for (const SentEvent& e : r.events) {
    const bool exact = HandledByCore(e.eventType);
    if (e.recordSize != sizeof(_EventParmsIn)) {
      out.push_back(
          Format("an event record had size %u, not sizeof(_EventParmsIn) = %zu: fill "
                 "records with DVR_INIT_RECORD",
                 e.recordSize, sizeof(_EventParmsIn)));
    }
    if (e.outSize != sizeof(_EventParmsOut) || e.outVersion != 1 || e.outResult != 0) {
      out.push_back(
          Format("an event's out-record had size %u, version %u, result %d before the "
                 "call: the caller sets size %zu, version 1 and result 0 "
                 "(DVR_INIT_RECORD(out, 1))",
                 e.outSize, e.outVersion, e.outResult, sizeof(_EventParmsOut)));
    }
    if (!exact && (e.eventType & kKnownClasses) == 0) {
      out.push_back(
          Format("an event of class 0x%x has no class bit the core delivers: no plugin "
                 "receives it",
                 e.eventType));
    }
    if (e.eventType == DVR_EVENT_RELEASE) {
      if (e.providerID != id) {
        out.push_back(
            Format("a release named providerID 0x%08X, not the plugin's own ID 0x%08X: "
                   "the release does nothing, silently (the hold shows up in the leak "
                   "report)",
                   e.providerID, id));
      }
      if (!e.hasData) out.push_back("a release with data NULL releases nothing");
      if (e.duringLoad) {
        out.push_back(
            "a release sent from Load releases nothing: no payload is held before "
            "the first Write");
      }
    } else if (exact) {
      // A cancel names no provider; a packet for the parent goes by none.
    } else if (e.providerID == 0) {
      // After Load, provider 0 is an ordinary read request and gets no warning.
      if (e.duringLoad) {
        out.push_back(
            Format("an event of class 0x%x was sent from Load with providerID 0, which "
                   "makes it a read request: started from Load it reaches only the "
                   "plugins loaded so far (set providerID to the plugin's ID for an "
                   "ordinary event)",
                   e.eventType));
      }
    } else if (e.providerID != id) {
      out.push_back(
          Format("an event was sent under providerID 0x%08X, not the plugin's own ID "
                 "0x%08X: log threshold, frame counting and holds go by that ID",
                 e.providerID, id));
    }
    // With m = 0 there is no bit that a mask could lack, so the match succeeds for every mask,
    // even 0. Read requests are left out, as they are not delivered by this rule.
    if (!exact && e.providerID != 0 && (e.eventType & kSubscribable) != 0 &&
        DVR_MASK(e.flags) == 0) {
      out.push_back(
          Format("an event of class 0x%x was sent with flags 0x%x (m = 0), which is "
                 "within every mask: every plugin that accepts writes gets it, whatever "
                 "its masks; give it a flag bit of its own",
                 e.eventType, e.flags));
    }
    if (e.LogMessage()) {
      if (e.hasData && !e.nulWithinLen) {
        out.push_back(
            "a log message had no NUL within its len bytes: len counts the "
            "terminating NUL (strlen + 1)");
      }
      if (e.logLevel < 0 || e.logLevel > 100) {
        out.push_back(Format("a log message had level %d, outside 0..100", e.logLevel));
      }
    }
    if (e.VideoFrame()) {
      if (e.keyFrame > 1) {
        out.push_back(
            Format("a video frame had keyFrame %u: only 1 marks a key frame", e.keyFrame));
      }
      // Only the first frame is judged, since the flag is set below whatever its keyFrame was: the
      // sequence 0, 1 gives one warning and 1, 0 gives none.
      if (!sawVideoFrame && e.keyFrame != 1) {
        out.push_back(
            "the first video frame is not a key frame: the core drops video (result "
            "3) until a key frame (keyFrame 1) arrives");
      }
      sawVideoFrame = true;
    }
  }
}

}  // namespace

std::vector<std::string> Warnings(const Inspection& r) {
  std::vector<std::string> found;
  if (r.ReplyValid()) ReplyWarnings(r, found);
  if (r.workerStarted && !r.workerReturned) {
    found.push_back(
        "IOCTL code 1 had not returned after Close: the host joins the worker "
        "thread after Close and would wait at shutdown for ever");
  }
  // Without an IOCTL export the thread ends at once for that reason, and ReplyWarnings has already
  // said so.
  if (r.workerStarted && r.workerReturnedBeforeClose && r.exports.IOCTL != nullptr) {
    found.push_back(
        "the worker thread (IOCTL code 1) returned before Close: the host starts no other, so "
        "the plugin has no worker for the rest of its run; a worker meant to run until the "
        "plugin is closed waits in IOCTL code 1 until Close");
  }
  if (r.feed && r.feed->strayReleases != 0) {
    found.push_back(
        Format("a release named a fed payload the plugin no longer held (a second release) or "
               "never got (%u such releases): the host ignores it",
               r.feed->strayReleases));
  }
  EventWarnings(r, found);
  std::vector<std::string> lines;
  // The set only remembers what was seen, while the vector keeps the order of discovery. A hundred
  // events with the same wrong provider ID give one line, and two different wrong IDs give two.
  std::set<std::string> seen;
  for (const std::string& text : found) {
    if (seen.insert(text).second) lines.push_back("warning: " + text);
  }
  return lines;
}

// The short list of defects that fail a check by themselves; with strict, one more entry stands
// for all warnings, counted after duplicates are dropped.
std::vector<std::string> VerifyFailures(const Inspection& r, bool strict) {
  std::vector<std::string> failures;
  if (r.rejection) failures.push_back("the host rejects the library: " + r.rejection->line);
  if (r.ReplyValid()) {
    const _LoadParmsOut& reply = r.reply;
    if (reply.wantsWorkerThread && r.exports.IOCTL == nullptr) {
      failures.push_back("wantsWorkerThread without IOCTL");
    }
    if (reply.servesReads && r.exports.Read == nullptr)
      failures.push_back("servesReads without Read");
    if (reply.acceptsWrites && r.exports.Write == nullptr)
      failures.push_back("acceptsWrites without Write");
  }
  if (r.workerStarted && !r.workerReturned) {
    failures.push_back("IOCTL code 1 did not return after Close");
  }
  // Goes by the payloads still held and not by kept minus released. A release inside a Write that
  // then does not ask to keep raises released but not kept, so the difference could hide a real
  // leak.
  if (r.feed && r.feed->heldAfterClose != 0) {
    const FeedResult& f = *r.feed;
    failures.push_back(
        Format("the plugin still holds %u fed payloads (%llu bytes) after Close: it kept %u and "
               "released %u; the host reports them as leaked",
               f.heldAfterClose, static_cast<unsigned long long>(f.heldBytesAfterClose), f.kept,
               f.released));
  }
  if (strict) {
    const size_t warnings = Warnings(r).size();
    if (warnings != 0)
      failures.push_back(Format("--strict: each warning above fails (%zu)", warnings));
  }
  return failures;
}

}  // namespace plugininfo
