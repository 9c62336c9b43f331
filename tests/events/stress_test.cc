// The frame path under load, with real threads: eight camera threads send
// numbered video frames through CoreEventForwarder to four consumers that
// the real dispatch loop feeds; the consumers keep some payloads and release
// them from threads of their own; a reader plugin's read requests are
// cancelled and started again all along; the status report is due again and
// again; and the stop comes in the middle of the run.
//
// What must hold: every frame that got result 0 reaches every consumer once,
// in its camera's order, with its bytes intact; every other frame is refused
// with 1, and after a camera's first refusal nothing of it is accepted; the
// same for the payloads of the request threads; the run ends (loop, cameras,
// request threads); nothing is left held, and every payload copy is freed.
//
// Size: CORE_STRESS_FRAMES frames per camera (at least 10,000), from the
// environment, else the tree's default (tests/events/CMakeLists.txt). The
// figures of the run are printed on standard output.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/events/events_fixture.h"

namespace eventstest {
namespace {

using std::chrono::steady_clock;

constexpr int kCameras = 8;
constexpr int kConsumers = 4;
constexpr uint32_t kCameraBase = 0x00100000;  // camera c: kCameraBase + (c << 16)
constexpr uint32_t kConsumerBase = 0x00200000;
constexpr uint32_t kReaderID = 0x00300000;
// Within the 765 frames that key-frame tracking lets pass after a key frame.
constexpr uint32_t kKeyFrameEvery = 500;
// Frames a camera may have accepted ahead of the last consumer: keeps the
// queue (which has no limit of its own) small.
constexpr uint32_t kWindow = 256;
// A read request is started (and cancelled, and started again) every so
// many frames: request threads are costly under the thread sanitizer, so
// their number follows the run's size, not its time.
constexpr uint64_t kFramesPerRequest = 2000;
// Payloads a request thread sends at most in one Read.
constexpr uint32_t kReadBurst = 64;
constexpr uint32_t kRequestIDs[] = {101, 102, 103};
// Payload sources that are not cameras: a request thread's tag.
constexpr uint32_t kRequestSource = 0x80000000;
// Bound on the dispatch loop's drain after the stop (a hang, not a timing).
constexpr std::chrono::seconds kDrainBound{120};

// Fewer frames leave too few requests and reports to look at.
constexpr uint32_t kFewestFrames = 10000;

uint32_t FramesPerCamera() {
  uint32_t frames = CORE_STRESS_FRAMES_DEFAULT;
  if (const char* text = std::getenv("CORE_STRESS_FRAMES")) {
    const long value = std::atol(text);
    if (value > 0) frames = static_cast<uint32_t>(value);
  }
  return std::max(frames, kFewestFrames);
}

// A payload: source and sequence number, then a fill that both determine.
struct Header {
  uint32_t source;
  uint32_t seq;
};

uint32_t PayloadLength(uint32_t seq) { return sizeof(Header) + seq % 57; }

uint8_t FillByte(uint32_t source, uint32_t seq, uint32_t i) {
  return static_cast<uint8_t>(source * 7 + seq * 31 + i);
}

void Compose(std::vector<uint8_t>& bytes, uint32_t source, uint32_t seq) {
  const uint32_t len = PayloadLength(seq);
  bytes.resize(len);
  const Header header{source, seq};
  std::memcpy(bytes.data(), &header, sizeof header);
  for (uint32_t i = sizeof header; i < len; ++i) bytes[i] = FillByte(source, seq, i);
}

// The header of an intact payload of `len` bytes; false if any byte is off.
bool Parse(const void* data, uint32_t len, Header& header) {
  if (data == nullptr || len < sizeof header) return false;
  std::memcpy(&header, data, sizeof header);
  if (len != PayloadLength(header.seq)) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = sizeof header; i < len; ++i) {
    if (bytes[i] != FillByte(header.source, header.seq, i)) return false;
  }
  return true;
}

// Payload copies of the event path, counted.
std::atomic<uint64_t> copiesMade{0};
std::atomic<uint64_t> copiesFreed{0};

void* CountedAllocate(size_t bytes) {
  void* copy = std::malloc(bytes);
  if (copy != nullptr) ++copiesMade;
  return copy;
}

void CountedFree(void* payload) {
  if (payload != nullptr) ++copiesFreed;
  std::free(payload);
}

// Faults seen on threads other than the test's: counted, the first few kept.
class Faults {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ <= 10) first_.push_back(std::move(what));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& what : first_) text += what + "\n";
    return text;
  }

 private:
  std::mutex mutex_;
  size_t count_ = 0;                // guarded by mutex_
  std::vector<std::string> first_;  // guarded by mutex_
};

// A consumer plugin: gets every frame and every request payload. Write runs
// on the dispatch loop; the releaser is the plugin's own thread.
struct Consumer {
  uint32_t id = 0;
  uint32_t keepEvery = 0;  // keeps the payloads whose seq is a multiple (see Keepers)
  // Per camera: the next seq expected (dispatch loop only) and the count
  // delivered (read by the camera for its window).
  uint32_t next[kCameras] = {};
  std::atomic<uint32_t> delivered[kCameras] = {};
  // Per request thread tag: the next seq expected (dispatch loop only).
  std::unordered_map<uint32_t, uint32_t> nextOfTag;
  uint64_t writes = 0;  // dispatch loop only

  std::mutex keptMutex;
  std::condition_variable keptCond;
  std::vector<std::pair<void*, uint32_t>> kept;  // guarded by keptMutex
  bool finishing = false;                        // guarded by keptMutex
  std::atomic<uint64_t> holds{0};
  std::atomic<uint64_t> releases{0};
};

// What the request threads sent, per tag, and the consumers' releases of
// those payloads, per (tag << 32 | seq).
struct RequestTally {
  std::mutex mutex;
  std::unordered_map<uint32_t, uint32_t> acceptedOfTag;  // guarded by mutex
  std::unordered_map<uint64_t, uint32_t> releasesOf;     // guarded by mutex
};

uint64_t TagSeq(uint32_t tag, uint32_t seq) { return uint64_t{tag} << 32 | seq; }
// How many consumers keep payload `seq` (consumer c keeps every (3 + c)th).
uint32_t Keepers(uint32_t seq) {
  uint32_t keepers = 0;
  for (uint32_t c = 0; c < kConsumers; ++c) keepers += seq % (3 + c) == 0 ? 1 : 0;
  return keepers;
}

struct StressRun {
  Faults faults;
  Consumer consumers[kConsumers];
  RequestTally requests;
  std::atomic<uint32_t> nextTag{1};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> served{0};  // request threads with a payload accepted
  std::atomic<uint64_t> requestAccepted{0};
  std::atomic<uint64_t> requestRefused{0};
};
StressRun* run = nullptr;

int ConsumerWrite(Consumer& consumer, const _WriteParmsIn& in, _WriteParmsOut& out) {
  ++consumer.writes;
  Header header;
  if (in.size != sizeof in || !Parse(in.data, in.len, header)) {
    run->faults.Add("consumer " + std::to_string(consumer.id) + ": a malformed delivery");
    return 0;
  }
  if (header.source < kCameras) {
    const uint32_t camera = header.source;
    if (in.providerID != kCameraBase + (camera << 16) || in.eventType != DVR_EVENT_VIDEO ||
        in.flags != DVR_FLAG_FRAME || in.requestID != 0 ||
        in.keyFrame != (header.seq % kKeyFrameEvery == 0 ? 1 : 0)) {
      run->faults.Add("camera " + std::to_string(camera) + " seq " + std::to_string(header.seq) +
                      ": record changed on the way");
    }
    if (header.seq != consumer.next[camera]) {
      run->faults.Add("consumer " + std::to_string(consumer.id) + " camera " +
                      std::to_string(camera) + ": seq " + std::to_string(header.seq) + " where " +
                      std::to_string(consumer.next[camera]) + " was due");
    }
    consumer.next[camera] = header.seq + 1;
    consumer.delivered[camera].store(consumer.next[camera], std::memory_order_relaxed);
  } else {
    uint32_t& next = consumer.nextOfTag[header.source];
    if ((header.source & kRequestSource) == 0 || in.providerID != kReaderID || in.requestID == 0 ||
        header.seq != next) {
      run->faults.Add("request tag " + std::to_string(header.source & ~kRequestSource) + ": seq " +
                      std::to_string(header.seq) + " where " + std::to_string(next) + " was due");
    }
    next = header.seq + 1;
  }
  if (header.seq % consumer.keepEvery == 0) {
    {
      std::lock_guard<std::mutex> lock(consumer.keptMutex);
      consumer.kept.emplace_back(in.data, in.len);
    }
    ++consumer.holds;
    out.keep = 1;
  }
  return 0;
}

// The consumer's own thread: releases what Write kept, in batches, latest
// first, after checking that its bytes are still the ones delivered.
void ReleaseKept(Consumer& consumer) {
  std::vector<std::pair<void*, uint32_t>> batch;
  for (;;) {
    {
      // Every half millisecond, what has been kept by then.
      std::unique_lock<std::mutex> lock(consumer.keptMutex);
      consumer.keptCond.wait_for(lock, std::chrono::microseconds(500),
                                 [&] { return consumer.finishing; });
      if (consumer.kept.empty() && consumer.finishing) return;
      batch.swap(consumer.kept);
    }
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      Header header;
      if (!Parse(it->first, it->second, header)) {
        run->faults.Add("consumer " + std::to_string(consumer.id) +
                        ": a kept payload changed before its release");
      } else if (header.source & kRequestSource) {
        // Counted before the release, which may let its request thread go on.
        std::lock_guard<std::mutex> lock(run->requests.mutex);
        ++run->requests.releasesOf[TagSeq(header.source, header.seq)];
      }
      Release(consumer.id, it->first);
      ++consumer.releases;
    }
    batch.clear();
  }
}

// The reader's Read, on a request thread: numbered payloads with the
// request's identifier until one is refused (the request was cancelled or
// the core stops), at most kReadBurst.
int ReaderRead(const _ReadParmsIn& in) {
  ++run->reads;
  uint32_t asked = 0;
  if (in.len != sizeof asked || in.data == nullptr ||
      (std::memcpy(&asked, in.data, sizeof asked), asked != in.requestID)) {
    run->faults.Add("a request thread got the wrong request payload");
  }
  const uint32_t tag = kRequestSource | run->nextTag++;
  std::vector<uint8_t> bytes;
  uint32_t accepted = 0;
  for (uint32_t seq = 0; seq < kReadBurst; ++seq) {
    Compose(bytes, tag, seq);
    const int result = Send(MakeEvent(kReaderID, DVR_EVENT_CLASS_10, 0, bytes.data(),
                                      static_cast<uint32_t>(bytes.size()), in.requestID));
    if (result == DVR_RESULT_ACCEPTED) {
      ++accepted;
      // Admitted only once every keeper has released the previous payload.
      if (seq != 0) {
        std::lock_guard<std::mutex> lock(run->requests.mutex);
        if (run->requests.releasesOf[TagSeq(tag, seq - 1)] != Keepers(seq - 1)) {
          run->faults.Add("request tag " + std::to_string(tag & ~kRequestSource) + ": seq " +
                          std::to_string(seq) + " admitted while seq " + std::to_string(seq - 1) +
                          " was still kept");
        }
      }
      continue;
    }
    if (result != DVR_RESULT_REFUSED) {
      run->faults.Add("a request payload got result " + std::to_string(result));
    }
    break;
  }
  run->requestAccepted += accepted;
  if (accepted != 0) ++run->served;
  if (accepted < kReadBurst) ++run->requestRefused;
  std::lock_guard<std::mutex> lock(run->requests.mutex);
  run->requests.acceptedOfTag[tag] = accepted;
  return 0;
}

template <int N>
int WriteOf(void* in, void* out) {
  return ConsumerWrite(run->consumers[N], *static_cast<_WriteParmsIn*>(in),
                       *static_cast<_WriteParmsOut*>(out));
}
constexpr DvrEntryPoint kConsumerWrites[kConsumers] = {WriteOf<0>, WriteOf<1>, WriteOf<2>,
                                                       WriteOf<3>};
int ReadOf(void* in, void*) { return ReaderRead(*static_cast<_ReadParmsIn*>(in)); }

PLUGININFO Record(const std::string& fileName, uint32_t id, const Masks& masks) {
  PLUGININFO info;
  info.fileName = fileName;
  info.loadOut.size = sizeof info.loadOut;
  info.loadOut.ID = id;
  std::memcpy(info.loadOut.eventMasks, masks.data(), sizeof info.loadOut.eventMasks);
  return info;
}

// One camera: numbered frames, a key frame every kKeyFrameEvery.
struct Camera {
  uint64_t accepted = 0;
  uint64_t refused = 0;
};

void RunCamera(int index, uint32_t frames, const Consumer& last, Camera& camera) {
  const uint32_t provider = kCameraBase + (static_cast<uint32_t>(index) << 16);
  std::vector<uint8_t> bytes;
  for (uint32_t seq = 0; seq < frames; ++seq) {
    // Paced by what the last consumer has seen of this camera; once the
    // core stops accepting, the count stands and the loop catches up.
    while (camera.accepted - last.delivered[index].load(std::memory_order_relaxed) > kWindow) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    Compose(bytes, static_cast<uint32_t>(index), seq);
    _EventParmsIn event = MakeEvent(provider, DVR_EVENT_VIDEO, DVR_FLAG_FRAME, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()));
    event.keyFrame = seq % kKeyFrameEvery == 0 ? 1 : 0;
    const int result = Send(event);
    if (result == DVR_RESULT_ACCEPTED) {
      if (camera.refused != 0) {
        run->faults.Add("camera " + std::to_string(index) + ": seq " + std::to_string(seq) +
                        " accepted after a refusal");
      }
      ++camera.accepted;
    } else {
      if (result != DVR_RESULT_REFUSED) {
        run->faults.Add("camera " + std::to_string(index) + ": seq " + std::to_string(seq) +
                        " got result " + std::to_string(result));
      }
      ++camera.refused;
    }
  }
}

TEST(FramePathStress, EveryAcceptedFrameArrivesOnceInOrderAcrossAStopInTheMiddle) {
  const uint32_t frames = FramesPerCamera();
  const uint64_t total = uint64_t{frames} * kCameras;
  copiesMade = 0;
  copiesFreed = 0;
  ScopedPayloadAllocator counted(CountedAllocate, CountedFree);
  auto state = std::make_unique<StressRun>();
  run = state.get();
  auto core = std::make_unique<TestCore>();

  // Four consumers of video frames (which also match the request threads'
  // payloads, whose flags are 0), then the reader, which serves requests.
  for (int c = 0; c < kConsumers; ++c) {
    Consumer& consumer = run->consumers[c];
    consumer.id = kConsumerBase + (static_cast<uint32_t>(c) << 16);
    consumer.keepEvery = 3 + static_cast<uint32_t>(c);
    PLUGININFO info = Record("consumer" + std::to_string(c) + ".so", consumer.id,
                             MasksFor({{DVR_EVENT_VIDEO, DVR_MASK_MEDIA_FRAMES}}));
    info.loadOut.acceptsWrites = 1;
    info.Write = kConsumerWrites[c];
    core->plugins.Append(std::move(info));
  }
  PLUGININFO reader = Record("reader.so", kReaderID, Masks{});
  reader.loadOut.servesReads = 1;
  reader.Read = ReadOf;
  core->plugins.Append(std::move(reader));

  const auto begin = steady_clock::now();
  std::mutex loopMutex;
  std::condition_variable loopCond;
  bool loopEnded = false;
  std::thread loop([&] {
    RunDispatchLoop(*core);
    std::lock_guard<std::mutex> lock(loopMutex);
    loopEnded = true;
    loopCond.notify_all();
  });
  std::vector<std::thread> releasers;
  for (Consumer& consumer : run->consumers) releasers.emplace_back(ReleaseKept, std::ref(consumer));

  // Frames the last consumer has seen, all cameras together.
  const auto delivered = [&] {
    uint64_t sum = 0;
    for (const auto& count : run->consumers[kConsumers - 1].delivered) {
      sum += count.load(std::memory_order_relaxed);
    }
    return sum;
  };

  // The reader's own thread: starts a request, cancels it a millisecond
  // later, and starts it again (the identifiers go round) every
  // kFramesPerRequest frames, then a few times more after the stop.
  std::atomic<bool> camerasDone{false};
  uint64_t starts = 0, restarts = 0, cancels = 0;
  std::thread requester([&] {
    const uint32_t count = std::size(kRequestIDs);
    int afterStop = 0;
    for (uint32_t round = 0; !camerasDone && afterStop < 20; ++round) {
      const uint32_t id = kRequestIDs[round % count];
      if (Send(MakeEvent(0, DVR_EVENT_CLASS_4, 0, &id, sizeof id, id)) != DVR_RESULT_ACCEPTED) {
        run->faults.Add("a request start was not accepted");
      }
      ++starts;
      restarts += round >= count ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (Send(MakeEvent(0, DVR_EVENT_CANCEL, 0, nullptr, 0, id)) != DVR_RESULT_ACCEPTED) {
        run->faults.Add("a cancel was not accepted");
      }
      ++cancels;
      const uint64_t next = uint64_t{round + 1} * kFramesPerRequest;
      while (!camerasDone && !core->stopRequested && delivered() < next) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (core->stopRequested) {
        ++afterStop;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  // The status report falls due once the loop has taken its first frame
  // (the loop's clock has started then, and half the frames are still to
  // come), and again every 100 ms of the run.
  std::thread reporter([&] {
    while (!camerasDone && delivered() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    while (!camerasDone) {
      core->AdvanceClock(std::chrono::seconds(61));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  Camera cameras[kCameras];
  std::vector<std::thread> cameraThreads;
  for (int i = 0; i < kCameras; ++i) {
    cameraThreads.emplace_back(RunCamera, i, frames, std::cref(run->consumers[kConsumers - 1]),
                               std::ref(cameras[i]));
  }

  // The stop comes once half the frames are in, from the test's thread.
  while (delivered() < total / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t deliveredAtStop = delivered();
  core->RequestStop();
  {
    std::unique_lock<std::mutex> lock(loopMutex);
    if (!loopCond.wait_for(lock, kDrainBound, [&] { return loopEnded; })) {
      std::fprintf(stderr, "the dispatch loop did not end after the stop; queue %zu\n",
                   core->QueueSize());
      std::abort();  // nothing can be joined
    }
  }
  loop.join();
  for (std::thread& thread : cameraThreads) thread.join();
  camerasDone = true;
  requester.join();
  reporter.join();
  for (PLUGININFO& plugin : core->plugins.MainThread()) plugin.users->WaitIdle();
  for (Consumer& consumer : run->consumers) {
    {
      std::lock_guard<std::mutex> lock(consumer.keptMutex);
      consumer.finishing = true;
    }
    consumer.keptCond.notify_one();
  }
  for (std::thread& thread : releasers) thread.join();
  const double elapsed = std::chrono::duration<double>(steady_clock::now() - begin).count();

  // Every accepted frame and request payload reached every consumer, in
  // order (checked as they came), and nothing else did.
  uint64_t accepted = 0, refused = 0, holds = 0, releases = 0, writes = 0;
  for (int i = 0; i < kCameras; ++i) {
    SCOPED_TRACE(testing::Message() << "camera " << i);
    EXPECT_EQ(cameras[i].accepted + cameras[i].refused, frames);
    accepted += cameras[i].accepted;
    refused += cameras[i].refused;
    for (const Consumer& consumer : run->consumers) {
      EXPECT_EQ(consumer.next[i], cameras[i].accepted) << "consumer " << std::hex << consumer.id;
    }
  }
  {
    std::lock_guard<std::mutex> lock(run->requests.mutex);
    for (const Consumer& consumer : run->consumers) {
      SCOPED_TRACE(testing::Message() << "consumer " << std::hex << consumer.id);
      for (const auto& [tag, count] : run->requests.acceptedOfTag) {
        const auto it = consumer.nextOfTag.find(tag);
        EXPECT_EQ(it == consumer.nextOfTag.end() ? 0 : it->second, count)
            << "request tag " << (tag & ~kRequestSource);
      }
      EXPECT_LE(consumer.nextOfTag.size(), run->requests.acceptedOfTag.size());
    }
  }
  for (const Consumer& consumer : run->consumers) {
    holds += consumer.holds;
    releases += consumer.releases;
    writes += consumer.writes;
    EXPECT_EQ(consumer.writes, accepted + run->requestAccepted);
  }
  EXPECT_EQ(holds, releases);
  EXPECT_EQ(run->faults.Count(), 0u) << run->faults.Text();
  // The stop came in the middle: some frames on each side of it.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
  // The requests were served, cancelled under load, and refused after the
  // cancels.
  // cancels; a request started again after its cancel is served again.
  EXPECT_GT(run->served, std::size(kRequestIDs));
  EXPECT_GT(run->requestRefused, 0u);
  const auto reports = core->LinesStartingWith("core event queue size: ").size();
  EXPECT_GT(reports, 0u);
  EXPECT_EQ(core->LinesStartingWith("Top - ").size(), reports);

  // Nothing left: no event waits, no payload is held, every copy is freed.
  EXPECT_EQ(core->QueueSize(), 0u);
  EXPECT_EQ(core->leakTable.blockCount(), 0u);
  EXPECT_EQ(core->leakTable.byteCount(), 0u);
  core.reset();
  EXPECT_EQ(copiesMade.load(), copiesFreed.load());

  const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
  std::printf(
      "frame path stress: %d cameras x %u frames to %d consumers, %.1f s\n"
      "  frames: sent %llu, accepted %llu (delivered when the stop came: %llu), refused %llu\n"
      "  writes %llu; payloads kept %llu, released from plugin threads %llu; copies %llu\n"
      "  requests: started %llu (restarts %llu), cancelled %llu; request threads %llu "
      "(served %llu, refused %llu), their payloads accepted %llu\n"
      "  status reports %zu\n",
      kCameras, frames, kConsumers, elapsed, count(total), count(accepted), count(deliveredAtStop),
      count(refused), count(writes), count(holds), count(releases), count(copiesMade),
      count(starts), count(restarts), count(cancels), count(run->reads), count(run->served),
      count(run->requestRefused), count(run->requestAccepted), reports);
  run = nullptr;
}

}  // namespace
}  // namespace eventstest
