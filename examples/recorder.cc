// recorder.so: records every video frame it is given into one file per
// camera, without copying it. Write keeps the core's copy of the payload
// (`keep`), the writer appends it to the camera's file and then gives it
// back with a release event. Until then the core counts the payload as held
// by this plugin; one never given back is named in the core's leak report.
//
// Settings (recorder.conf in the working directory, every line optional):
//   dir recordings     the directory of the files, made if missing
//
// Each camera's file is <dir>/<provider ID in 8 hex digits>.bin, opened for
// appending, a run of frames. A frame is a 12-byte header of little-endian
// u32 words, 0x4D524652 ("RFRM"), the payload's length and 1 for a key frame
// (else 0), followed by the payload as the camera sent it.
//
// At Close, after every kept frame is written and released, the plugin
// writes recorder.stats, one line per camera:
//   0x00100000 frames 250 key_frames 10 bytes 1234567
//
// Threads:
//   main thread  Load, Open, Write (the dispatch loop), Close, Unload
//   worker       IOCTL code 1, the thread the core lends for the plugin's
//                whole life: the writer. Writes what Write queued, releases
//                it, and returns once Close has begun and the queue is empty.
//                The files and counters are the writer's; Close takes them
//                over once the writer has said, under the mutex, that it
//                is done.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "example_common.h"

namespace {

constexpr uint32_t kId = 0x00110000;
constexpr uint32_t kMagic = 0x4D524652;  // "RFRM" in the first four bytes

struct Frame {
  uint32_t provider;
  void* data;  // the core's copy, kept; may be NULL for an empty frame
  uint32_t len;
  bool key;
};

struct CameraFile {
  FILE* file = nullptr;
  unsigned long long frames = 0, keyFrames = 0, bytes = 0;
};

struct State {
  DvrEventCallback callback = nullptr;
  std::string dir;

  std::mutex mutex;
  std::condition_variable wake;  // Write and Close wake the writer; the writer wakes Close
  std::deque<Frame> queue;       // guarded by mutex: kept frames not yet written
  bool closed = false;           // guarded by mutex: Close has begun
  bool writing = false;          // guarded by mutex: the writer is inside its loop

  // The writer's while it writes; Close's afterwards.
  std::map<uint32_t, CameraFile> cameras;
};

State* state = nullptr;  // main thread: made by Load, freed by Unload

void PutWord(uint8_t* at, uint32_t value) {
  for (int b = 0; b < 4; ++b) at[b] = static_cast<uint8_t>(value >> (8 * b));
}

// Gives a kept payload back to the core. Any thread.
void Release(State& s, void* data) {
  _EventParmsIn event;
  _EventParmsOut out;
  DVR_INIT_RECORD(event, 1);
  DVR_INIT_RECORD(out, 1);
  event.eventType = DVR_EVENT_RELEASE;
  event.providerID = kId;  // the holder: this plugin
  event.data = data;
  s.callback(&event, &out);
}

// Appends the frame to its camera's file, then releases the payload. The
// payload is released even when the file cannot be written: the frame is
// lost either way, and a held payload would be a leak.
void Record(State& s, const Frame& frame) {
  CameraFile& camera = s.cameras[frame.provider];
  if (camera.file == nullptr) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.bin", frame.provider);
    camera.file = std::fopen((s.dir + name).c_str(), "ab");
  }
  uint8_t header[12];
  PutWord(header, kMagic);
  PutWord(header + 4, frame.len);
  PutWord(header + 8, frame.key ? 1 : 0);
  if (camera.file != nullptr && std::fwrite(header, sizeof header, 1, camera.file) == 1 &&
      (frame.len == 0 || std::fwrite(frame.data, frame.len, 1, camera.file) == 1)) {
    ++camera.frames;
    camera.keyFrames += frame.key ? 1 : 0;
    camera.bytes += frame.len;
  }
  if (frame.data != nullptr) Release(s, frame.data);
}

// Writes queued frames until Close has begun and the queue is empty. The
// writer's body; Close runs it itself for frames left behind when the
// writer never ran.
void Drain(State& s) {
  std::deque<Frame> batch;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&s] { return !s.queue.empty() || s.closed; });
    if (s.queue.empty()) return;  // closed, and everything written
    batch.swap(s.queue);
    lock.unlock();
    for (const Frame& frame : batch) Record(s, frame);
    batch.clear();
    // Idle for now: what is written reaches the files.
    for (auto& [provider, camera] : s.cameras) {
      if (camera.file != nullptr) std::fflush(camera.file);
    }
    lock.lock();
  }
}

void Worker(State& s) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed) return;
    s.writing = true;
  }
  Drain(s);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.writing = false;
  s.wake.notify_all();
}

void WriteStats(const State& s) {
  FILE* out = std::fopen("recorder.stats", "w");
  if (out == nullptr) return;
  for (const auto& [provider, camera] : s.cameras) {
    std::fprintf(out, "0x%08x frames %llu key_frames %llu bytes %llu\n", provider, camera.frames,
                 camera.keyFrames, camera.bytes);
  }
  std::fclose(out);
}

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  auto* in = static_cast<_LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  const example::Settings settings("recorder.conf");
  state = new State;
  state->callback = in->eventCallback;
  state->dir = settings.Text("dir", "recordings");

  out->ID = kId;
  out->eventMasks[0] = DVR_MASK_MEDIA_FRAMES;  // class 0x1: video frames
  out->acceptsWrites = 1;
  out->wantsWorkerThread = 1;
  return 0;
}

int Open(void*, void*) {
  mkdir(state->dir.c_str(), 0755);  // an existing directory is fine
  return 0;
}

int Write(void* inRecord, void* outRecord) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  auto* out = static_cast<_WriteParmsOut*>(outRecord);
  // The mask also lets class-0x1 events without the frame flag through.
  if (!(in->eventType & DVR_EVENT_VIDEO) || !(in->flags & DVR_FLAG_FRAME)) return 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->closed) return 0;  // nobody would write it
    state->queue.push_back({in->providerID, in->data, in->len, in->keyFrame == 1});
  }
  state->wake.notify_one();
  // The writer may release the payload before this returns: the core holds
  // it for every receiver before it calls Write.
  out->keep = in->data != nullptr ? 1 : 0;
  return 0;
}

int IOCTL(void* inRecord, void*) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  if (in->code == DVR_IOCTL_WORKER) Worker(*state);
  return 0;
}

// Lets the writer finish the queue and waits for it, writes what it may have
// left behind, closes the files. Every kept payload is released by then.
int Close(void*, void*) {
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->closed = true;
    state->wake.notify_all();
    state->wake.wait(lock, [] { return !state->writing; });
  }
  Drain(*state);
  WriteStats(*state);
  for (auto& [provider, camera] : state->cameras) {
    if (camera.file != nullptr) std::fclose(camera.file);
    camera.file = nullptr;
  }
  return 0;
}

int Unload(void*, void*) {
  delete state;
  state = nullptr;
  return 0;
}

}  // extern "C"
