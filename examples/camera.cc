// camera.so, a test-pattern camera: sends video and audio frames for one or
// more cameras, each a provider of its own (IDs 0x00100000, 0x00100001, ...:
// one level index, 0x010, for all of them), and reacts to what the core
// answers for each frame. The video is synthetic, or in clip mode the access
// units of an H.264 clip; the audio is always synthetic.
//
// Settings (camera.conf in the working directory, every line optional):
//   cameras 2            cameras
//   fps 25               video frames per second and camera; in clip mode
//                        (when above 0) instead of the rate the clip's SPS
//                        states, or 25 when it states none
//   key_interval 25      a key frame every N frames; 0: only when needed
//   video_bytes 4096     size of a video frame that is not a key frame
//   key_bytes 16384      size of a key frame
//   audio_fps 50         audio frames per second and camera; 0: no audio
//   audio_bytes 320      size of an audio frame
//   report_seconds 5     a status line to the log every N seconds; 0: none
//   clip FILE            clip mode: the video is this H.264 Annex B stream
//                        (relative to the working directory), looping;
//                        key_interval, video_bytes and key_bytes do not
//                        apply. A clip that cannot be loaded is logged at
//                        level 50 and the cameras send no video.
//   offset 0             clip mode: camera i begins at the clip's access
//   offset_step 0        unit (offset + i * offset_step) mod its size, so
//                        cameras may begin anywhere in a group of pictures
//   journal FILE         one line per video frame sent, as the core answers
//                        it: "<provider as 0x%08x> <sequence> <key 0|1>
//                        <result>", e.g. "0x00100001 17 1 0"; none when
//                        absent
//
// Synthetic payloads begin with 16 bytes, little-endian u32 words:
// 0x54415054 ("TPAT"), the camera's number (0, 1, ...), the frame's sequence
// number (per camera and medium, counting every frame sent, so a gap in what
// a receiver got marks a lost frame) and 1 for a key frame, else 0. Byte i of
// the payload from there on is (sequence + i) & 0xFF.
//
// A clip frame is the 24-byte header of examples/h264.h (magic "H264", the
// camera's number, its video sequence number, the key flag, the presentation
// time in microseconds: sequence at the frame rate) and then the clip's
// access unit (start + sequence) mod its size, start codes included, where
// start is the camera's first unit (offset, offset_step). An IDR unit is a
// key frame and starts with its SPS and PPS.
//
// What the core answers for a frame:
//   0 accepted
//   1 the core is stopping: send nothing more
//   3 no key frame yet for this camera, 4 too many frames since its last key
//     frame, 5 throttled (memory is low), -1 no memory: the frame is lost.
//     Synthetic video: this camera sends key frames from the next frame on
//     until the core takes one (after throttling, the core waits for a key
//     frame too). Clip mode: a camera cannot make a key frame, so it keeps
//     to the clip; the core refuses the rest of the group until its next IDR.
//
// The parent may ask for the frame counters: a packet of type 0x20 for this
// plugin (target word 0x01000000, the low 20 bits free; any payload, which
// is not read). The camera answers with one packet to the parent, a 16-byte
// header of little-endian u32 words and then ASCII text without a NUL:
//   length  the whole answer, header included
//   target  the request's target word
//   type    0x21
//   tag     the request's fourth word, so the parent can match the answer
//   text    "frames=N keyframes=K": the video frames the core accepted from
//           all cameras so far, and how many of them were key frames
// Any other packet from the parent is ignored.
//
// At Close the plugin writes camera.stats, one line per camera and medium:
//   0x00100000 video sent 250 accepted 249 stopping 1 no_key_frame 0 ...
//
// Threads:
//   main thread  Load (reads the settings, loads the clip once for every
//                camera, opens the journal), Open, Close, Unload; IOCTL code
//                2 (ignored)
//   I/O thread   IOCTL code 4, the packets from the parent: reads the two
//                accepted-frame totals, which the worker keeps as atomics
//   worker       IOCTL code 1, the thread the core lends for the plugin's
//                whole life: waits for Open, then sends every frame until
//                Close and writes the journal. The clip is only read once
//                loaded. The frame counters and the journal are the
//                worker's; Close takes them over once the worker has said,
//                under the mutex, that it sends no more, then writes the
//                stats and closes the journal.
#include <dvr/dvr_parent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "example_common.h"
#include "h264.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kId = 0x00100000;
constexpr uint32_t kMagic = 0x54415054;      // "TPAT" in the first four bytes
constexpr uint32_t kCountersRequest = 0x20;  // packet types, parent to camera and back
constexpr uint32_t kCountersAnswer = 0x21;

struct Counts {
  unsigned long long sent = 0, accepted = 0, stopping = 0, noKeyFrame = 0, keyFrameGap = 0,
                     throttled = 0, noMemory = 0, other = 0;
};

// One camera's video or its audio.
struct Stream {
  uint32_t sequence = 0;
  bool needKey = true;  // the first frame is a key frame
  Counts counts;
};

struct Camera {
  Stream video, audio;
  size_t clipStart = 0;  // clip mode: the access unit of video frame 0
};

struct State {
  DvrEventCallback callback = nullptr;
  int fps = 0, keyInterval = 0, videoBytes = 0, keyBytes = 0, audioFps = 0, audioBytes = 0;
  int reportSeconds = 0;

  // Clip mode: the clip, loaded at Load and only read afterwards (empty when
  // it could not be loaded: no video then), and the frame rate it is sent at.
  bool clipMode = false;
  example::h264::Clip clip;
  example::h264::FrameRate clipRate{25, 1};

  std::mutex mutex;
  std::condition_variable wake;  // Open and Close wake the worker; the worker wakes Close
  bool opened = false;           // guarded by mutex
  bool closed = false;           // guarded by mutex
  bool sending = false;          // guarded by mutex: the worker is inside its sending loop

  // The worker's while sending; Close's afterwards.
  std::vector<Camera> cameras;
  std::vector<uint8_t> payload;
  bool refused = false;     // the core answered 1: it is stopping
  FILE* journal = nullptr;  // one line per video frame answered; none when null

  // Video frames the core accepted, all cameras: the worker adds, the
  // parent's requests read them on the I/O thread.
  std::atomic<unsigned long long> framesAccepted{0}, keyFramesAccepted{0};
};

State* state = nullptr;  // main thread: made by Load, freed by Unload

void PutWord(uint8_t* at, uint32_t value) {
  for (int b = 0; b < 4; ++b) at[b] = static_cast<uint8_t>(value >> (8 * b));
}

// Sends s.payload as the next frame of one stream and books the core's
// answer.
void Send(State& s, uint32_t camera, Stream& stream, bool video, bool key) {
  _EventParmsIn event;
  _EventParmsOut out;
  DVR_INIT_RECORD(event, 1);
  DVR_INIT_RECORD(out, 1);
  event.providerID = kId + camera;
  event.eventType = video ? DVR_EVENT_VIDEO : DVR_EVENT_AUDIO;
  event.flags = DVR_FLAG_FRAME;
  event.keyFrame = key ? 1 : 0;
  event.data = s.payload.data();  // copied by the core: the buffer is ours again after the call
  event.len = static_cast<uint32_t>(s.payload.size());
  s.callback(&event, &out);
  if (video && s.journal != nullptr) {
    std::fprintf(s.journal, "0x%08x %u %d %d\n", kId + camera, stream.sequence, key ? 1 : 0,
                 static_cast<int>(out.result));
  }

  ++stream.sequence;
  Counts& c = stream.counts;
  ++c.sent;
  switch (out.result) {
    case DVR_RESULT_ACCEPTED:
      ++c.accepted;
      if (video) {
        s.framesAccepted.fetch_add(1, std::memory_order_relaxed);
        if (key) s.keyFramesAccepted.fetch_add(1, std::memory_order_relaxed);
      }
      if (key) stream.needKey = false;
      return;
    case DVR_RESULT_REFUSED:
      ++c.stopping;
      s.refused = true;
      return;
    case DVR_RESULT_NO_KEY_FRAME:
      ++c.noKeyFrame;
      break;
    case DVR_RESULT_KEY_FRAME_GAP:
      ++c.keyFrameGap;
      break;
    case DVR_RESULT_THROTTLED:
      ++c.throttled;
      break;
    case DVR_RESULT_NO_MEMORY:
      ++c.noMemory;
      break;
    default:
      ++c.other;
      break;
  }
  stream.needKey = true;
}

// The next synthetic frame of one stream.
void SendFrame(State& s, uint32_t camera, Stream& stream, bool video) {
  const bool key =
      video && (stream.needKey || (s.keyInterval > 0 && stream.sequence % s.keyInterval == 0));
  const size_t size = std::max(16, video ? (key ? s.keyBytes : s.videoBytes) : s.audioBytes);
  s.payload.resize(size);
  uint8_t* bytes = s.payload.data();
  PutWord(bytes, kMagic);
  PutWord(bytes + 4, camera);
  PutWord(bytes + 8, stream.sequence);
  PutWord(bytes + 12, key ? 1 : 0);
  for (size_t i = 16; i < size; ++i) bytes[i] = static_cast<uint8_t>(stream.sequence + i);
  Send(s, camera, stream, video, key);
}

// The next video frame of one camera in clip mode: the header, then the
// access unit the camera is at.
void SendClipFrame(State& s, uint32_t camera) {
  namespace h264 = example::h264;
  Stream& stream = s.cameras[camera].video;
  const size_t index = (s.cameras[camera].clipStart + stream.sequence) % s.clip.size();
  const std::vector<uint8_t>& unit = s.clip.unit(index);
  const bool key = s.clip.key(index);
  s.payload.resize(h264::kFrameHeaderSize + unit.size());
  h264::PutFrameHeader(s.payload.data(), {camera, stream.sequence, key,
                                          h264::PtsMicros(stream.sequence, s.clipRate)});
  std::memcpy(s.payload.data() + h264::kFrameHeaderSize, unit.data(), unit.size());
  Send(s, camera, stream, true, key);
}

// A status line for the log: frames sent and accepted, all cameras.
void Report(const State& s) {
  Counts video, audio;
  for (const Camera& camera : s.cameras) {
    video.sent += camera.video.counts.sent;
    video.accepted += camera.video.counts.accepted;
    audio.sent += camera.audio.counts.sent;
    audio.accepted += camera.audio.counts.accepted;
  }
  example::Log(s.callback, kId, DVR_LOG_STATUS,
               "camera: %zu cameras, video %llu sent %llu accepted, audio %llu sent %llu accepted",
               s.cameras.size(), video.sent, video.accepted, audio.sent, audio.accepted);
}

// The next time a stream is due. A worker that fell behind (a slow machine)
// does not send a burst to catch up.
Clock::time_point Next(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  due += period;
  return due + period < now ? now : due;
}

// IOCTL code 1: the worker's whole life.
void Worker(State& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  s.wake.wait(lock, [&s] { return s.opened || s.closed; });
  if (s.closed) return;
  s.sending = true;

  const auto never = Clock::time_point::max();
  const auto videoPeriod = s.clipMode ? std::chrono::microseconds(std::max<uint64_t>(
                                            1, uint64_t{1000000} * s.clipRate.den / s.clipRate.num))
                                      : std::chrono::microseconds(1000000 / std::max(1, s.fps));
  const auto audioPeriod = std::chrono::microseconds(1000000 / std::max(1, s.audioFps));
  const auto reportPeriod = std::chrono::seconds(s.reportSeconds);
  const auto start = Clock::now();
  auto nextVideo = s.clipMode && s.clip.size() == 0 ? never : start;
  auto nextAudio = s.audioFps > 0 ? start : never;
  auto nextReport = s.reportSeconds > 0 ? start + reportPeriod : never;
  const auto isClosed = [&s] { return s.closed; };
  while (!s.closed && !s.refused) {
    const auto due = std::min({nextVideo, nextAudio, nextReport});
    if (due == never) {
      s.wake.wait(lock, isClosed);  // nothing to send: a clip that failed, no audio
      break;
    }
    if (s.wake.wait_until(lock, due, isClosed)) break;
    lock.unlock();  // it guards the flags only; frames go out without it
    const auto now = Clock::now();
    if (now >= nextVideo) {
      for (uint32_t i = 0; i < s.cameras.size() && !s.refused; ++i) {
        if (s.clipMode) {
          SendClipFrame(s, i);
        } else {
          SendFrame(s, i, s.cameras[i].video, true);
        }
      }
      // A reader of the journal sees each round whole while the core runs.
      if (s.journal != nullptr) std::fflush(s.journal);
      nextVideo = Next(nextVideo, videoPeriod, now);
    }
    if (now >= nextAudio) {
      for (uint32_t i = 0; i < s.cameras.size() && !s.refused; ++i) {
        SendFrame(s, i, s.cameras[i].audio, false);
      }
      nextAudio = Next(nextAudio, audioPeriod, now);
    }
    if (now >= nextReport) {
      Report(s);
      nextReport = Next(nextReport, reportPeriod, now);
    }
    lock.lock();
  }
  s.sending = false;
  s.wake.notify_all();
  // Stopping: nothing more to send, but the worker's life ends at Close.
  s.wake.wait(lock, [&s] { return s.closed; });
}

// IOCTL code 4: answers a counters request; ignores every other packet.
void OnParentPacket(State& s, const uint8_t* packet, uint32_t length) {
  if (packet == nullptr || length < DVR_PACKET_HEADER_SIZE) return;
  const DvrPacketHeader request = DvrGetPacketHeader(packet);
  if (request.type != kCountersRequest) return;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "frames=%llu keyframes=%llu",
                              s.framesAccepted.load(std::memory_order_relaxed),
                              s.keyFramesAccepted.load(std::memory_order_relaxed));
  const uint32_t size = DVR_PACKET_HEADER_SIZE + static_cast<uint32_t>(n);
  auto* answer = static_cast<uint8_t*>(std::malloc(size));
  if (answer == nullptr) return;
  const DvrPacketHeader header = {size, request.target, kCountersAnswer, request.tag};
  DvrPutPacketHeader(answer, &header);
  std::memcpy(answer + DVR_PACKET_HEADER_SIZE, text, static_cast<size_t>(n));

  _EventParmsIn event;
  _EventParmsOut out;
  DVR_INIT_RECORD(event, 1);
  DVR_INIT_RECORD(out, 1);
  event.providerID = kId;
  event.eventType = DVR_EVENT_TO_PARENT;
  event.data = answer;  // the core's from here on, also when it refuses it
  event.len = size;
  s.callback(&event, &out);
}

void WriteStats(const State& s) {
  FILE* out = std::fopen("camera.stats", "w");
  if (out == nullptr) return;
  for (uint32_t i = 0; i < s.cameras.size(); ++i) {
    for (const bool video : {true, false}) {
      const Counts& c = video ? s.cameras[i].video.counts : s.cameras[i].audio.counts;
      std::fprintf(out,
                   "0x%08x %s sent %llu accepted %llu stopping %llu no_key_frame %llu "
                   "key_frame_gap %llu throttled %llu no_memory %llu other %llu\n",
                   kId + i, video ? "video" : "audio", c.sent, c.accepted, c.stopping, c.noKeyFrame,
                   c.keyFrameGap, c.throttled, c.noMemory, c.other);
    }
  }
  std::fclose(out);
}

// Clip mode's settings: loads the clip once for every camera and sets the
// frame rate and where each camera begins.
void LoadClip(State& s, const example::Settings& settings, const std::string& path) {
  s.clipMode = true;
  std::string error;
  if (!s.clip.Load(path, &error)) {
    example::Log(s.callback, kId, DVR_LOG_WARNING, "camera: cannot use clip %s: %s", path.c_str(),
                 error.c_str());
    return;
  }
  const long long fps = settings.Number("fps", 0);
  if (fps > 0) {
    s.clipRate = {static_cast<uint32_t>(std::min<long long>(fps, 1000000)), 1};
  } else if (s.clip.frameRate().num != 0) {
    s.clipRate = s.clip.frameRate();
  }
  // (offset + i * step) mod size, from the two reduced to 0..size-1 first.
  const auto size = static_cast<long long>(s.clip.size());
  const auto reduce = [size](long long value) {
    return static_cast<size_t>((value % size + size) % size);
  };
  const size_t offset = reduce(settings.Number("offset", 0));
  const size_t step = reduce(settings.Number("offset_step", 0));
  for (size_t i = 0; i < s.cameras.size(); ++i) {
    s.cameras[i].clipStart = (offset + i * step % s.clip.size()) % s.clip.size();
  }
}

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  auto* in = static_cast<_LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  const example::Settings settings("camera.conf");
  state = new State;
  state->callback = in->eventCallback;
  // At most 0xFFFF cameras: their IDs keep the plugin's level index.
  const auto cameras = std::clamp<long long>(settings.Number("cameras", 2), 1, 0xFFFF);
  state->cameras.resize(static_cast<size_t>(cameras));
  state->fps = static_cast<int>(settings.Number("fps", 25));
  state->keyInterval = static_cast<int>(settings.Number("key_interval", 25));
  state->videoBytes = static_cast<int>(settings.Number("video_bytes", 4096));
  state->keyBytes = static_cast<int>(settings.Number("key_bytes", 16384));
  state->audioFps = static_cast<int>(settings.Number("audio_fps", 50));
  state->audioBytes = static_cast<int>(settings.Number("audio_bytes", 320));
  state->reportSeconds = static_cast<int>(settings.Number("report_seconds", 5));
  if (const std::string clip = settings.Text("clip", ""); !clip.empty()) {
    LoadClip(*state, settings, clip);
  }
  if (const std::string journal = settings.Text("journal", ""); !journal.empty()) {
    state->journal = std::fopen(journal.c_str(), "w");
    if (state->journal == nullptr) {
      example::Log(state->callback, kId, DVR_LOG_WARNING, "camera: cannot write journal %s: %s",
                   journal.c_str(), std::strerror(errno));
    }
  }

  out->ID = kId;  // sends only: no masks, no writes
  out->wantsWorkerThread = 1;
  return 0;
}

int Open(void*, void*) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->opened = true;
  }
  state->wake.notify_all();
  return 0;
}

int IOCTL(void* inRecord, void*) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  if (in->code == DVR_IOCTL_WORKER) Worker(*state);
  if (in->code == DVR_IOCTL_PARENT_PACKET) {
    OnParentPacket(*state, static_cast<const uint8_t*>(in->data), in->length);
  }
  return 0;
}

// Makes the worker stop and waits until it sends no more; the core joins it
// later. Then the counters are final.
int Close(void*, void*) {
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->closed = true;
    state->wake.notify_all();
    state->wake.wait(lock, [] { return !state->sending; });
  }
  WriteStats(*state);
  if (state->journal != nullptr) {
    std::fclose(state->journal);
    state->journal = nullptr;
  }
  return 0;
}

int Unload(void*, void*) {
  delete state;
  state = nullptr;
  return 0;
}

}  // extern "C"
