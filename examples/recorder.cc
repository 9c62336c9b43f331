// recorder.so: records every video frame it is given into files, one run of
// files per camera, without copying a frame. Write keeps the core's copy of
// the payload (`keep`), the writer appends it to the camera's file and then
// gives it back with a release event. Until then the core counts the payload
// as held by this plugin; one never given back is named in the core's leak
// report. Every kept payload is released, written or not.
//
// Settings (recorder.conf in the working directory, every line optional):
//   dir recordings       the directory of the files, made if missing
//   format bin           bin, h264 or mkv (below)
//   segment_seconds 60   a camera's next file begins at the first key frame
//                        that arrives this long or longer after its current
//                        file began (steady clock of arrival); 0: never
//   keep_bytes 268435456 the bound on the total size of the recorder's files
//                        in dir; 0: unbounded
//
// File names: <dir>/<provider ID in 8 lowercase hex digits>-<serial in 6
// decimal digits>.<bin|h264|mkv>, e.g. recordings/00100000-000003.mkv. The
// serial is one counter for the whole recorder, in the order the files are
// made, starting after the highest serial of a recorder file already in dir
// at Open (1 in an empty dir): a restart never reuses a name, and the lowest
// serial is the oldest file.
//
// Formats:
//   bin   a run of frames, each a 12-byte header of little-endian u32 words,
//         0x4D524652 ("RFRM"), the payload's length and 1 for a key frame
//         (else 0), followed by the payload as the camera sent it.
//   h264  the raw Annex B stream: the access units of the H.264 camera's
//         payloads (h264.h), the 24-byte frame header left out.
//   mkv   Matroska through libavformat, one H.264 video stream, time base
//         1/1000, the frame header's presentation time; its codec private
//         data are the SPS and PPS of the file's first frame. Only where the
//         plugin is built with the FFmpeg libraries (EXAMPLE_RECORDER_MKV);
//         elsewhere it logs so at level 50 and writes h264. The cluster being
//         built is written out after every batch, so a file cut off by a crash
//         still plays; the trailer is written when the file is closed.
// In h264 and mkv a frame without the camera's frame header is skipped, and
// so is every frame of a camera before its first key frame: every file
// begins with a key frame, in every format.
//
// Retention: whenever a file is begun, and again after every 4 MiB written,
// the recorder deletes its oldest closed files (of any camera, those of
// earlier runs too) until its files in dir total at most keep_bytes. Files
// still open are never deleted, so the open files themselves can take the
// total past the bound.
//
// A file that cannot be made or written is logged at level 50, once; the
// camera's frames are lost (and released) until its next file begins.
//
// At Close, after every kept frame is written and released, the plugin
// writes recorder.stats, one line per camera (frames and bytes written,
// bytes counting what of the payloads went into the files, files begun,
// frames skipped):
//   0x00100000 frames 250 key_frames 10 bytes 1234567 files 5 skipped 0
//
// Threads:
//   main thread  Load, Open, Write (the dispatch loop), Close, Unload
//   worker       IOCTL code 1, the thread the core lends for the plugin's
//                whole life: the writer. Writes what Write queued, releases
//                it, and returns once Close has begun and the queue is empty.
//                The files, the serial counter and the counters are the
//                writer's; Close takes them over once the writer has said,
//                under the mutex, that it is done.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "example_common.h"
#include "h264.h"
#ifdef EXAMPLE_RECORDER_MKV
#include "mkv_writer.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kId = 0x00110000;
constexpr uint32_t kMagic = 0x4D524652;  // "RFRM" in the first four bytes
constexpr uint64_t kRetentionStep = 4u << 20;

enum class Format { kBin, kH264, kMkv };
const char* const kExtensions[] = {"bin", "h264", "mkv"};

struct Frame {
  uint32_t provider;
  void* data;  // the core's copy, kept; may be NULL for an empty frame
  uint32_t len;
  bool key;
  Clock::time_point arrived;
};

// A camera's current file and its counters.
struct CameraFile {
  bool begun = false;   // a file has been begun (it may have failed since)
  bool failed = false;  // the current file failed: logged, frames lost until the next
  FILE* file = nullptr;
#ifdef EXAMPLE_RECORDER_MKV
  example::MkvWriter mkv;
#endif
  std::string path;
  Clock::time_point began;
  unsigned long long frames = 0, keyFrames = 0, bytes = 0, files = 0, skipped = 0;
};

struct State {
  DvrEventCallback callback = nullptr;
  std::string dir;
  Format format = Format::kBin;
  std::chrono::seconds segment{60};
  unsigned long long keepBytes = 0;

  std::mutex mutex;
  std::condition_variable wake;  // Write and Close wake the writer; the writer wakes Close
  std::deque<Frame> queue;       // guarded by mutex: kept frames not yet written
  bool closed = false;           // guarded by mutex: Close has begun
  bool writing = false;          // guarded by mutex: the writer is inside its loop

  // The writer's while it writes; Close's afterwards. Open sets nextSerial
  // before the writer runs.
  std::map<uint32_t, std::unique_ptr<CameraFile>> cameras;
  unsigned nextSerial = 1;
  uint64_t writtenSinceRetention = 0;
};

State* state = nullptr;  // main thread: made by Load, freed by Unload

void PutWord(uint8_t* at, uint32_t value) {
  for (int b = 0; b < 4; ++b) at[b] = static_cast<uint8_t>(value >> (8 * b));
}

// The serial of a recorder file's name ("00100000-000003.mkv": 8 lowercase
// hex digits, '-', 6 decimal digits or more), or -1 for any other name.
long SerialOf(const char* name) {
  for (int i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
        std::isupper(static_cast<unsigned char>(name[i])))
      return -1;
  }
  if (name[8] != '-') return -1;
  long serial = 0;
  int digits = 0;
  const char* at = name + 9;
  for (; std::isdigit(static_cast<unsigned char>(*at)) && digits < 9; ++at, ++digits) {
    serial = serial * 10 + (*at - '0');
  }
  if (digits < 6 || *at != '.') return -1;
  for (const char* known : kExtensions) {
    if (std::strcmp(at + 1, known) == 0) return serial;
  }
  return -1;
}

// The recorder's files in `dir`: serial -> name.
std::map<long, std::string> RecorderFiles(const std::string& dir) {
  std::map<long, std::string> files;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return files;
  while (const dirent* entry = readdir(listing)) {
    const long serial = SerialOf(entry->d_name);
    if (serial >= 0) files[serial] = entry->d_name;
  }
  closedir(listing);
  return files;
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

// Marks the camera's current file failed and logs it, once per file.
void Fail(State& s, CameraFile& camera, const std::string& why) {
  if (camera.failed) return;
  camera.failed = true;
  example::Log(s.callback, kId, 50, "recorder: %s: %s", camera.path.c_str(), why.c_str());
}

std::string ErrnoText() { return std::strerror(errno); }
std::string WriteError() { return "cannot write: " + ErrnoText(); }

// Hands what is buffered of the camera's file to the file system.
void FlushFile(State& s, CameraFile& camera) {
  if (camera.failed) return;
  if (camera.file != nullptr && std::fflush(camera.file) != 0) Fail(s, camera, WriteError());
#ifdef EXAMPLE_RECORDER_MKV
  std::string error;
  if (camera.mkv.open() && !camera.mkv.Flush(&error)) Fail(s, camera, error);
#endif
}

void CloseFile(State& s, CameraFile& camera) {
  if (camera.file != nullptr && std::fclose(camera.file) != 0) Fail(s, camera, WriteError());
  camera.file = nullptr;
#ifdef EXAMPLE_RECORDER_MKV
  std::string error;
  if (camera.mkv.open() && !camera.mkv.Close(&error)) Fail(s, camera, error);
#endif
}

// Deletes the oldest closed recorder files until the recorder's files total
// at most keepBytes. Open files count, but stay.
void Retain(State& s) {
  s.writtenSinceRetention = 0;
  if (s.keepBytes == 0) return;
  std::vector<std::string> open;
  for (auto& [provider, camera] : s.cameras) {
    FlushFile(s, *camera);  // so that the sizes below are the written ones
    if (camera->begun) open.push_back(camera->path);
  }
  struct Entry {
    std::string path;
    unsigned long long size;
  };
  std::vector<Entry> closed;  // oldest first
  unsigned long long total = 0;
  for (const auto& [serial, name] : RecorderFiles(s.dir)) {
    const std::string path = s.dir + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) continue;
    total += static_cast<unsigned long long>(info.st_size);
    if (std::find(open.begin(), open.end(), path) == open.end()) {
      closed.push_back({path, static_cast<unsigned long long>(info.st_size)});
    }
  }
  for (size_t i = 0; i < closed.size() && total > s.keepBytes; ++i) {
    if (std::remove(closed[i].path.c_str()) == 0) total -= closed[i].size;
  }
}

// Closes the camera's current file, if any, and begins its next one at
// `frame` (a key frame, or a camera's first frame in bin). `unit` is the
// access unit of an H.264 frame.
void BeginFile(State& s, uint32_t provider, CameraFile& camera, const Frame& frame,
               const uint8_t* unit, size_t unitSize) {
  if (camera.begun) CloseFile(s, camera);
  char name[48];
  std::snprintf(name, sizeof name, "/%08x-%06u.%s", provider, s.nextSerial++,
                kExtensions[static_cast<int>(s.format)]);
  camera.path = s.dir + name;
  camera.begun = true;
  camera.failed = false;
  camera.began = frame.arrived;
  bool made = false;
  if (s.format == Format::kMkv) {
#ifdef EXAMPLE_RECORDER_MKV
    const std::vector<uint8_t> parameterSets = example::h264::ParameterSets(unit, unitSize);
    std::string error = "the key frame lacks its SPS and PPS";
    made = !parameterSets.empty() &&
           camera.mkv.Open(camera.path, parameterSets, unit, unitSize, &error);
    if (!made) Fail(s, camera, error);
#endif
  } else {
    camera.file = std::fopen(camera.path.c_str(), "wb");
    made = camera.file != nullptr;
    if (!made) Fail(s, camera, "cannot create: " + ErrnoText());
  }
  (void)unit;
  (void)unitSize;
  if (made) ++camera.files;
  Retain(s);
}

// Writes one frame into the camera's current file; false when it could not.
bool Append(CameraFile& camera, Format format, const Frame& frame, const uint8_t* unit,
            size_t unitSize, uint64_t ptsMicros, std::string* error) {
  if (format == Format::kBin) {
    uint8_t header[12];
    PutWord(header, kMagic);
    PutWord(header + 4, frame.len);
    PutWord(header + 8, frame.key ? 1 : 0);
    const bool ok = std::fwrite(header, sizeof header, 1, camera.file) == 1 &&
                    (frame.len == 0 || std::fwrite(frame.data, frame.len, 1, camera.file) == 1);
    if (!ok) *error = WriteError();
    return ok;
  }
  if (format == Format::kH264) {
    const bool ok = std::fwrite(unit, unitSize, 1, camera.file) == 1;
    if (!ok) *error = WriteError();
    return ok;
  }
#ifdef EXAMPLE_RECORDER_MKV
  return camera.mkv.Write(unit, unitSize, ptsMicros, frame.key, error);
#else
  (void)ptsMicros;
  *error = "no Matroska writer";
  return false;
#endif
}

// Records one frame, beginning the camera's next file first when it is
// time, then releases the payload. The payload is released even when the
// frame is skipped or cannot be written: the frame is lost either way, and a
// held payload would be a leak.
void Record(State& s, const Frame& frame) {
  std::unique_ptr<CameraFile>& slot = s.cameras[frame.provider];
  if (slot == nullptr) slot = std::make_unique<CameraFile>();
  CameraFile& camera = *slot;

  Frame f = frame;
  const auto* unit = static_cast<const uint8_t*>(frame.data);
  size_t unitSize = frame.len;
  uint64_t ptsMicros = 0;
  bool skip = false;
  if (s.format != Format::kBin) {
    example::h264::FrameHeader header;
    skip = !example::h264::GetFrameHeader(unit, unitSize, &header);
    if (!skip) {
      unit += example::h264::kFrameHeaderSize;
      unitSize -= example::h264::kFrameHeaderSize;
      ptsMicros = header.ptsMicros;
      f.key = header.key;  // the access unit's own word on itself
    }
    skip = skip || (!camera.begun && !f.key);
  }
  if (skip) {
    ++camera.skipped;
  } else {
    const bool due =
        camera.begun && f.key && s.segment.count() > 0 && f.arrived - camera.began >= s.segment;
    if (!camera.begun || due) BeginFile(s, frame.provider, camera, f, unit, unitSize);
    std::string error;
    if (!camera.failed) {
      if (Append(camera, s.format, f, unit, unitSize, ptsMicros, &error)) {
        ++camera.frames;
        camera.keyFrames += f.key ? 1 : 0;
        camera.bytes += unitSize;
        s.writtenSinceRetention += unitSize;
      } else {
        Fail(s, camera, error);
      }
    }
    if (s.writtenSinceRetention >= kRetentionStep) Retain(s);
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
    for (auto& [provider, camera] : s.cameras) FlushFile(s, *camera);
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
    std::fprintf(out, "0x%08x frames %llu key_frames %llu bytes %llu files %llu skipped %llu\n",
                 provider, camera->frames, camera->keyFrames, camera->bytes, camera->files,
                 camera->skipped);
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
  const std::string format = settings.Text("format", "bin");
  state->format = format == "mkv" ? Format::kMkv : format == "h264" ? Format::kH264 : Format::kBin;
  state->segment = std::chrono::seconds(std::max(0ll, settings.Number("segment_seconds", 60)));
  state->keepBytes =
      static_cast<unsigned long long>(std::max(0ll, settings.Number("keep_bytes", 268435456)));

  out->ID = kId;
  out->eventMasks[0] = DVR_MASK_MEDIA_FRAMES;  // class 0x1: video frames
  out->acceptsWrites = 1;
  out->wantsWorkerThread = 1;
  return 0;
}

int Open(void*, void*) {
#ifndef EXAMPLE_RECORDER_MKV
  if (state->format == Format::kMkv) {
    example::Log(state->callback, kId, 50,
                 "recorder: format mkv needs FFmpeg, which this build lacks: writing h264");
    state->format = Format::kH264;
  }
#endif
  mkdir(state->dir.c_str(), 0755);  // an existing directory is fine
  const auto files = RecorderFiles(state->dir);
  state->nextSerial = files.empty() ? 1 : static_cast<unsigned>(files.rbegin()->first) + 1;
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
    state->queue.push_back({in->providerID, in->data, in->len, in->keyFrame == 1, Clock::now()});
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
  for (auto& [provider, camera] : state->cameras) {
    CloseFile(*state, *camera);
    camera->begun = false;
  }
  WriteStats(*state);
  return 0;
}

int Unload(void*, void*) {
  delete state;
  state = nullptr;
  return 0;
}

}  // extern "C"
