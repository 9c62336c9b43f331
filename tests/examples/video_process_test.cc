// Real H.264 through the core process: the sample camera sends the test
// clip's access units, the sample recorder writes them as a raw Annex B
// stream (every tree) or as Matroska (where the FFmpeg libraries are), and
// whatever the core turns away (the frames before a camera's first key
// frame, the frames it throttles for memory, the frames after a stop) the
// recordings decode with no error and hold exactly the frames the core
// accepted, in order, each once. ffmpeg and ffprobe are the machine's own
// programs, also in the emulated trees.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/h264.h"
#include "tests/support/core_process.h"
#include "tests/support/program.h"

namespace coretest {
namespace {

namespace h264 = example::h264;

constexpr uint32_t kCamera = 0x00100000;  // camera.so's first provider ID
constexpr int kFps = 60;                  // the clip's rate: two groups a second
constexpr const char* kJournal = "camera-journal.txt";

const h264::Clip& TestClip() {
  static const h264::Clip clip = [] {
    h264::Clip loaded;
    std::string error;
    if (!loaded.Load(VIDEO_TEST_CLIP, &error)) ADD_FAILURE() << error;
    return loaded;
  }();
  return clip;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Format { kH264, kMkv };

std::string Extension(Format format) { return format == Format::kMkv ? "mkv" : "h264"; }

// camera.conf: `cameras` cameras in clip mode at the clip's rate, camera i starting at
// the clip's access unit i * offsetStep, no audio, the journal on.
std::string CameraConf(int cameras, int offsetStep) {
  return "cameras " + std::to_string(cameras) + "\nclip " + VIDEO_TEST_CLIP +
         "\noffset 0\noffset_step " + std::to_string(offsetStep) +
         "\naudio_fps 0\nreport_seconds 0\njournal " + kJournal + "\n";
}

// One video frame: the camera's sequence number and whether it is a key
// frame.
struct Frame {
  uint32_t sequence = 0;
  bool key = false;
  bool operator==(const Frame&) const = default;
};

// The frames as runs of consecutive sequences, each with its key frames:
// "20-149 K 20 50 80 110 140; 170-199 K 170". Two lists are equal when their
// texts are, and a difference reads at a glance.
std::string Runs(const std::vector<Frame>& frames) {
  std::string text;
  for (size_t i = 0; i < frames.size();) {
    size_t end = i + 1;
    while (end < frames.size() && frames[end].sequence == frames[end - 1].sequence + 1) ++end;
    text += (i == 0 ? "" : "; ") + std::to_string(frames[i].sequence);
    if (end - i > 1) text += "-" + std::to_string(frames[end - 1].sequence);
    std::string keys;
    for (size_t k = i; k < end; ++k) {
      if (frames[k].key) keys += " " + std::to_string(frames[k].sequence);
    }
    if (!keys.empty()) text += " K" + keys;
    i = end;
  }
  return text;
}

// One line of the camera's journal: a video frame it sent and the core's
// answer.
struct Sent {
  Frame frame;
  int result = 0;
};

// The journal per camera provider. Each camera's lines number its frames
// 0, 1, 2... in order; anything else fails the test.
std::map<uint32_t, std::vector<Sent>> ReadCameraJournal(const CoreProcess& core) {
  std::map<uint32_t, std::vector<Sent>> sent;
  // Read while the camera runs, the file may end inside a line whose write
  // has reached only part of it (a write across a page boundary shows its
  // first page first): only whole lines count.
  std::string text = core.ReadFile(kJournal);
  text.resize(text.rfind('\n') + 1);  // no newline at all: nothing
  for (const auto& line : Lines(text)) {
    std::istringstream words(line);
    std::string provider;
    Sent one;
    int key = 0;
    if (!(words >> provider >> one.frame.sequence >> key >> one.result) || key > 1) {
      ADD_FAILURE() << "not a journal line: " << line;
      continue;
    }
    one.frame.key = key == 1;
    auto& frames = sent[static_cast<uint32_t>(std::stoul(provider, nullptr, 16))];
    EXPECT_EQ(one.frame.sequence, frames.size()) << line;
    frames.push_back(one);
  }
  return sent;
}

std::vector<Frame> Accepted(const std::vector<Sent>& sent) {
  std::vector<Frame> frames;
  for (const auto& one : sent) {
    if (one.result == 0) frames.push_back(one.frame);
  }
  return frames;
}

// The recorder's files of one camera, oldest (lowest serial) first; every
// file of the directory must be named <provider>-<serial>.<format>.
std::vector<std::filesystem::path> FilesOf(const CoreProcess& core, uint32_t provider,
                                           Format format) {
  static const std::regex name(R"([0-9a-f]{8}-\d{6}\.(h264|mkv))");
  std::map<std::string, std::filesystem::path> bySerial;
  const auto dir = core.dir() / "recordings";
  if (!std::filesystem::is_directory(dir)) return {};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    EXPECT_TRUE(std::regex_match(file, name)) << file;
    if (file.rfind(Hex(provider).substr(2) + "-", 0) == 0 &&
        entry.path().extension() == "." + Extension(format)) {
      bySerial[file.substr(9, 6)] = entry.path();
    }
  }
  std::vector<std::filesystem::path> files;
  for (const auto& [serial, path] : bySerial) files.push_back(path);
  return files;
}

ProgramResult RunTool(std::vector<std::string> argv) {
  return RunProgram({.argv = std::move(argv), .dir = {}, .timeout = std::chrono::minutes(2)});
}

// The frames a raw recording holds: the file cut into the clip's access
// units as the camera numbered them, each the next one sent after `after`
// (the previous file's last frame, or none) that matches. The bytes alone
// cannot tell the clip's loops apart, so after a gap longer than a loop
// (a long throttling) the next match among `accepted` (the journal's
// sequences) is taken; a unit that matches none of those is the first match
// within a loop. A byte that does not begin such a unit fails the test.
std::vector<Frame> FramesOfRawFile(const std::string& bytes, size_t start, int64_t after,
                                   const std::set<int64_t>& accepted) {
  const h264::Clip& clip = TestClip();
  const int64_t loop = static_cast<int64_t>(clip.size());
  const int64_t lastAccepted = accepted.empty() ? -1 : *accepted.rbegin();
  auto matches = [&](int64_t sequence, size_t at) {
    const auto& unit = clip.unit((start + static_cast<size_t>(sequence)) % clip.size());
    return unit.size() <= bytes.size() - at &&
           std::memcmp(bytes.data() + at, unit.data(), unit.size()) == 0;
  };
  std::vector<Frame> frames;
  int64_t last = after;
  for (size_t at = 0; at < bytes.size();) {
    int64_t found = -1;
    for (int64_t sequence = last + 1; sequence <= lastAccepted && found < 0; ++sequence) {
      if (accepted.count(sequence) && matches(sequence, at)) found = sequence;
    }
    for (int64_t sequence = last + 1; sequence <= last + loop && found < 0; ++sequence) {
      if (matches(sequence, at)) found = sequence;
    }
    if (found < 0) {
      ADD_FAILURE() << "byte " << at << " of " << bytes.size()
                    << " begins none of the clip's access units after frame " << last;
      break;
    }
    const size_t index = (start + static_cast<size_t>(found)) % clip.size();
    frames.push_back({static_cast<uint32_t>(found), clip.key(index)});
    at += clip.unit(index).size();
    last = found;
  }
  return frames;
}

// The frames a Matroska recording holds, by its packets: the time stamp in
// milliseconds gives the sequence at kFps, the key flag the key frame.
std::vector<Frame> FramesOfMatroskaFile(const std::filesystem::path& path) {
  const auto probe =
      RunTool({CORE_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
               "packet=pts,flags", "-of", "csv=p=0", path.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.output;
  std::vector<Frame> frames;
  for (const auto& line : Lines(probe.output)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.find_first_not_of("0123456789") != comma) {
      ADD_FAILURE() << path.filename() << ": not a packet line: " << line;
      continue;
    }
    const double ms = std::stod(line.substr(0, comma));
    frames.push_back({static_cast<uint32_t>(std::lround(ms * kFps / 1000)),
                      line.compare(comma + 1, 1, "K") == 0});
  }
  return frames;
}

// How many frames ffprobe decodes from a file.
int64_t DecodedFrames(const std::filesystem::path& path) {
  const auto probe =
      RunTool({CORE_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0",
               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.output;
  try {
    return std::stoll(probe.output);
  } catch (const std::exception&) {
    ADD_FAILURE() << path.filename() << ": no frame count: " << probe.output;
    return -1;
  }
}

// One camera's recording, every file checked on its own: it decodes with no
// error and begins at a key frame, and ffprobe decodes as many frames as it
// holds. Returns the frames of all its files in serial order.
struct Recording {
  std::vector<Frame> frames;
  size_t files = 0;
};

Recording CheckRecording(const CoreProcess& core, uint32_t provider, Format format,
                         size_t clipStart) {
  SCOPED_TRACE(Hex(provider));
  Recording recording;
  const auto files = FilesOf(core, provider, format);
  recording.files = files.size();
  std::set<int64_t> accepted;
  if (format == Format::kH264) {
    for (const Frame& frame : Accepted(ReadCameraJournal(core)[provider])) {
      accepted.insert(frame.sequence);
    }
  }
  int64_t last = -1;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const auto decode =
        RunTool({CORE_FFMPEG, "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_TRUE(decode.output.empty()) << decode.output.substr(0, 1000);
    const auto frames = format == Format::kMkv
                            ? FramesOfMatroskaFile(path)
                            : FramesOfRawFile(ReadBytes(path), clipStart, last, accepted);
    EXPECT_EQ(DecodedFrames(path), static_cast<int64_t>(frames.size()));
    if (frames.empty()) {
      ADD_FAILURE() << "no frame";
      continue;
    }
    EXPECT_TRUE(frames.front().key) << "first frame " << frames.front().sequence;
    last = frames.back().sequence;
    recording.frames.insert(recording.frames.end(), frames.begin(), frames.end());
  }
  return recording;
}

// The first access unit of camera `camera` given the offsets of CameraConf.
size_t ClipStart(uint32_t camera, int offsetStep) {
  return camera * static_cast<size_t>(offsetStep) % TestClip().size();
}

std::string RecorderConf(Format format, const std::string& more = "") {
  return "format " + Extension(format) + "\n" + more;
}

void AddCameraAndRecorder(CoreProcess& core) {
  for (const char* name : {"camera.so", "recorder.so"}) {
    core.AddLibrary(std::filesystem::path(EXAMPLE_PLUGIN_DIR) / name, name);
  }
}

// One camera from the clip's start into a recorder writing `format`.
void SetUpOneCamera(CoreProcess& core, Format format) {
  core.WriteFile("camera.conf", CameraConf(1, 0));
  core.WriteFile("recorder.conf", RecorderConf(format));
  AddCameraAndRecorder(core);
}

class VideoRecording : public ::testing::TestWithParam<Format> {};

// Three cameras under the stand-in parent, which stops the core after a few
// seconds. Camera 0 begins at a key frame; cameras 1 and 2 begin 10 and 20
// frames into a group, so the core refuses their frames until their first
// IDR (result 3) and their recordings begin there. Each recording decodes
// with no error and holds exactly the frames the core accepted, in order,
// each once: for the raw stream, the same bytes as sent.
TEST_P(VideoRecording, HoldsEveryAcceptedFrameInOrderFromEachCamerasFirstKeyFrame) {
  const Format format = GetParam();
  constexpr int kCameras = 3, kOffsetStep = 10;
  CoreProcess core;
  core.WriteFile("camera.conf", CameraConf(kCameras, kOffsetStep));
  core.WriteFile("recorder.conf", RecorderConf(format));
  AddCameraAndRecorder(core);
  core.Start({.standInParent = {"--run-for", "3"}});
  ASSERT_EQ(core.Wait(120s), 0) << core.Stderr();

  const auto journal = ReadCameraJournal(core);
  for (uint32_t camera = 0; camera < kCameras; ++camera) {
    SCOPED_TRACE(Hex(kCamera + camera));
    const size_t start = ClipStart(camera, kOffsetStep);
    ASSERT_TRUE(journal.count(kCamera + camera));
    const auto& sent = journal.at(kCamera + camera);
    // Frames before the first IDR are refused as having no key frame yet.
    uint32_t firstKey = 0;
    while (!TestClip().key((start + firstKey) % TestClip().size())) ++firstKey;
    EXPECT_EQ(firstKey, (30 - start % 30) % 30);
    ASSERT_GT(sent.size(), firstKey + 60u);
    for (uint32_t i = 0; i < firstKey; ++i) EXPECT_EQ(sent[i].result, 3) << "frame " << i;
    EXPECT_EQ(sent[firstKey].result, 0);
    EXPECT_TRUE(sent[firstKey].frame.key);

    const auto accepted = Accepted(sent);
    const auto recording = CheckRecording(core, kCamera + camera, format, start);
    EXPECT_EQ(recording.files, 1u);
    EXPECT_EQ(Runs(recording.frames), Runs(accepted));
  }
}

// A process-level camera and recorder that a test steers: the core runs as
// this process's child, so its resident size can be read and it can be
// stopped or killed at a chosen frame.
class VideoDrops : public ::testing::TestWithParam<Format> {};

// One camera; the core stops (SIGTERM) once the journal shows it halfway
// through a group. The recording decodes with no error to its last whole
// frame: every accepted frame is in it, the group cut short by the stop
// too.
TEST_P(VideoDrops, AStopInTheMiddleOfAGroupLeavesARecordingThatPlaysToItsLastFrame) {
  const Format format = GetParam();
  CoreProcess core;
  SetUpOneCamera(core, format);
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] {
        const size_t accepted = Accepted(ReadCameraJournal(core)[kCamera]).size();
        return accepted >= 60 && accepted % 30 >= 10 && accepted % 30 <= 20;
      },
      120s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();

  const auto accepted = Accepted(ReadCameraJournal(core)[kCamera]);
  const auto recording = CheckRecording(core, kCamera, format, 0);
  EXPECT_EQ(Runs(recording.frames), Runs(accepted));
}

// The resident size of a process, from /proc/<pid>/statm as the core's
// monitor reads its own (under an emulator: the emulator's, which is what
// the emulated core reads too).
size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Starts the core so that memory a plugin frees leaves its resident set:
// under AddressSanitizer a freed block waits in a quarantine of up to
// 256 MiB, still resident, so the core runs with a small one. (The core
// reads the first ASAN_OPTIONS of its environment: this process's own is
// changed for the start.)
void StartGivingBackFreedMemory(CoreProcess& core) {
  const char* options = std::getenv("ASAN_OPTIONS");
  if (options == nullptr) return core.Start();
  const std::string saved = options;
  setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=16").c_str(), 1);
  core.Start();
  setenv("ASAN_OPTIONS", saved.c_str(), 1);
}

// The monitor's limit: above this resident size the core throttles video.
constexpr size_t kMemoryLimit = 199'229'440;

// A test plugin takes memory past the limit for a while and then gives it
// back, so the core throttles the camera (result 5) and, once the memory is
// back under the limit, takes its frames again from a key frame on. The
// recording decodes with no error; each gap in it ends at a key frame, and
// between the gaps every accepted frame is there.
TEST_P(VideoDrops, ThrottlingLeavesGapsThatEachEndAtAKeyFrame) {
  const Format format = GetParam();
  auto setUp = [&](CoreProcess& core) { SetUpOneCamera(core, format); };
  auto acceptedSoFar = [](const CoreProcess& core) {
    return Accepted(ReadCameraJournal(core)[kCamera]).size();
  };
  // How much the plugin must take: the resident size of the same core,
  // running, differs between the trees (sanitizers, an emulator).
  size_t resident = 0;
  {
    CoreProcess probe;
    setUp(probe);
    StartGivingBackFreedMemory(probe);
    ASSERT_TRUE(probe.WaitUntil([&] { return acceptedSoFar(probe) >= 30; }, 120s));
    resident = ResidentBytes(probe.pid());
    probe.Signal(SIGTERM);
    ASSERT_EQ(probe.Wait(60s), 0) << probe.Stderr();
  }
  ASSERT_GT(resident, 0u);
  ASSERT_LT(resident, kMemoryLimit) << "the core alone is over the memory limit";
  const size_t takeMiB = (kMemoryLimit - resident) / (1 << 20) + 24;

  CoreProcess core;
  setUp(core);
  // Past the limit for at least two of the monitor's once-a-second
  // measurements, then under it again.
  core.AddPlugin("hog.so",
                 "id 0x00010000\nworker 1\nworker wait_file hog-go\nworker allocate " +
                     std::to_string(takeMiB) +
                     "\nworker sleep_ms 2000\nworker release_memory\nworker wait_close\n");
  StartGivingBackFreedMemory(core);
  ASSERT_TRUE(core.WaitUntil([&] { return acceptedSoFar(core) >= 30; }, 120s));
  core.WriteFile("hog-go", "");
  // Two groups accepted after the last throttled frame.
  auto acceptedAfterThrottling = [&] {
    const auto sent = ReadCameraJournal(core)[kCamera];
    size_t after = 0;
    bool throttled = false;
    for (const auto& one : sent) {
      throttled = throttled || one.result == 5;
      after = one.result == 5 ? 0 : after + (one.result == 0);
    }
    return throttled && after >= 60;
  };
  ASSERT_TRUE(core.WaitUntil(acceptedAfterThrottling, 120s))
      << Runs(Accepted(ReadCameraJournal(core)[kCamera]));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();

  const auto sent = ReadCameraJournal(core)[kCamera];
  size_t firstThrottled = 0;
  while (firstThrottled < sent.size() && sent[firstThrottled].result != 5) ++firstThrottled;
  ASSERT_LT(firstThrottled, sent.size());
  for (size_t i = 0; i < firstThrottled; ++i) EXPECT_EQ(sent[i].result, 0) << "frame " << i;

  const auto accepted = Accepted(sent);
  const auto recording = CheckRecording(core, kCamera, format, 0);
  EXPECT_EQ(Runs(recording.frames), Runs(accepted));
  size_t gaps = 0;
  for (size_t i = 1; i < recording.frames.size(); ++i) {
    if (recording.frames[i].sequence == recording.frames[i - 1].sequence + 1) continue;
    ++gaps;
    EXPECT_TRUE(recording.frames[i].key) << "the gap before frame " << recording.frames[i].sequence;
  }
  EXPECT_GE(gaps, 1u);
}

#if VIDEO_TESTS_MKV
// A core killed (SIGKILL) in the middle of a group: the Matroska file,
// flushed after each batch and without its trailer, decodes with no error,
// and what it holds is the accepted frames up to the last one flushed.
TEST(VideoKill, AKilledCoreLeavesAMatroskaFileThatPlaysToItsLastFlushedFrame) {
  CoreProcess core;
  SetUpOneCamera(core, Format::kMkv);
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] {
        const size_t accepted = Accepted(ReadCameraJournal(core)[kCamera]).size();
        return accepted >= 60 && accepted % 30 >= 10 && accepted % 30 <= 20;
      },
      120s));
  core.Signal(SIGKILL);
  ASSERT_EQ(core.Wait(60s), 128 + SIGKILL);

  // The journal is flushed once a round: a frame the recorder wrote may
  // have been answered after its last line.
  auto accepted = Accepted(ReadCameraJournal(core)[kCamera]);
  accepted.push_back({accepted.back().sequence + 1,
                      TestClip().key((accepted.back().sequence + 1) % TestClip().size())});
  const auto recording = CheckRecording(core, kCamera, Format::kMkv, 0);
  ASSERT_GE(recording.frames.size(), 30u);
  ASSERT_LE(recording.frames.size(), accepted.size());
  accepted.resize(recording.frames.size());
  EXPECT_EQ(Runs(recording.frames), Runs(accepted));
}
#endif

// Rotation with real video: a new file for each camera about every second,
// at a key frame, with the retention bound on the recorder's files
// (keep_bytes, 0 for none).
struct RotationCase {
  Format format;
  uint64_t keepBytes;
};

class VideoRotation : public ::testing::TestWithParam<RotationCase> {};

// Every file of a camera begins at a key frame and decodes alone. Without a
// bound the camera's files, in serial order, hold every accepted frame
// once. With one, the oldest files are gone: what is left holds the newest
// accepted frames, from a key frame to the last, and the files that were
// closed before the end (all but each camera's newest, which was still open
// when its last file began and was never deleted) total at most keep_bytes:
// the recorder deletes oldest closed files when it starts a file until its
// files fit.
TEST_P(VideoRotation, EachFileBeginsAtAKeyFrameAndTheNewestFilesHoldTheNewestFrames) {
  const auto [format, keepBytes] = GetParam();
  constexpr int kCameras = 2, kOffsetStep = 10;
  CoreProcess core;
  core.WriteFile("camera.conf", CameraConf(kCameras, kOffsetStep));
  core.WriteFile("recorder.conf", RecorderConf(format, "segment_seconds 1\nkeep_bytes " +
                                                           std::to_string(keepBytes) + "\n"));
  AddCameraAndRecorder(core);
  core.Start();
  // Camera 0's files begin at frames 0, 90 and 180 (the first key frame a
  // second or more after the file began, at least): the stop comes after
  // the third has begun, however slowly the core started.
  ASSERT_TRUE(core.WaitUntil(
      [&] { return Accepted(ReadCameraJournal(core)[kCamera]).size() >= 225; }, 120s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();

  const auto journal = ReadCameraJournal(core);
  uint64_t closedBytes = 0;
  std::vector<std::string> serials;  // of every file left
  for (uint32_t camera = 0; camera < kCameras; ++camera) {
    SCOPED_TRACE(Hex(kCamera + camera));
    const auto files = FilesOf(core, kCamera + camera, format);
    ASSERT_FALSE(files.empty());
    for (size_t i = 0; i < files.size(); ++i) {
      serials.push_back(files[i].filename().string().substr(9, 6));
      if (i + 1 < files.size()) closedBytes += std::filesystem::file_size(files[i]);
    }
    const auto recording =
        CheckRecording(core, kCamera + camera, format, ClipStart(camera, kOffsetStep));
    auto accepted = Accepted(journal.at(kCamera + camera));
    if (keepBytes == 0) {
      EXPECT_GE(recording.files, 3u);
    } else {
      // The oldest file of all is camera 0's first: it begins at frame 0,
      // camera 1 ten frames into a group.
      ASSERT_LE(recording.frames.size(), accepted.size());
      if (camera == 0) {
        EXPECT_LT(recording.frames.size(), accepted.size()) << "nothing was deleted";
      }
      accepted.erase(accepted.begin(), accepted.end() - recording.frames.size());
    }
    EXPECT_EQ(Runs(recording.frames), Runs(accepted));
  }
  if (keepBytes != 0) {
    EXPECT_LE(closedBytes, keepBytes);
    EXPECT_GT(closedBytes, 0u) << "no closed file was kept";
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(std::adjacent_find(serials.begin(), serials.end()), serials.end()) << "a serial twice";
}

#if VIDEO_TESTS_MKV
// The snapshot tool on a recording: one PNG image of the clip's size, as
// ffprobe reads it. On what holds no video it fails with a message.
TEST(Snapshot, WritesOnePngOfTheVideosSizeFromARecording) {
  CoreProcess core;
  SetUpOneCamera(core, Format::kMkv);
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] { return Accepted(ReadCameraJournal(core)[kCamera]).size() >= 40; }, 120s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();
  const auto files = FilesOf(core, kCamera, Format::kMkv);
  ASSERT_EQ(files.size(), 1u);

  const auto png = core.dir() / "snapshot.png";
  const auto snapshot = RunProgram(
      {.argv = {SNAPSHOT_TOOL, files[0].string(), png.string()}, .dir = {}, .target = true});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.output;
  const auto probe = RunTool({CORE_FFPROBE, "-v", "error", "-count_frames", "-show_entries",
                              "stream=codec_name,width,height,nb_read_frames", "-of",
                              "default=noprint_wrappers=1", png.string()});
  EXPECT_EQ(probe.exitCode, 0);
  EXPECT_EQ(probe.output, "codec_name=png\nwidth=640\nheight=360\nnb_read_frames=1\n");

  core.WriteFile("not-video.mkv", "no video here");
  const auto refused = RunProgram(
      {.argv = {SNAPSHOT_TOOL, (core.dir() / "not-video.mkv").string(), png.string() + ".2"},
       .dir = {},
       .target = true});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output, "");
  EXPECT_FALSE(std::filesystem::exists(png.string() + ".2"));
}
#endif

const std::vector<Format> kFormats = {Format::kH264,
#if VIDEO_TESTS_MKV
                                      Format::kMkv
#endif
};

INSTANTIATE_TEST_SUITE_P(Format, VideoRecording, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return Extension(info.param); });
INSTANTIATE_TEST_SUITE_P(Format, VideoDrops, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return Extension(info.param); });

std::vector<RotationCase> RotationCases() {
  std::vector<RotationCase> cases;
  for (Format format : kFormats) {
    cases.push_back({format, 0});
    // About two of the cameras' files (each of about 90 frames of some 3 KB):
    // well under the 1.3 MB the two cameras write before the stop.
    cases.push_back({format, 500'000});
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Keep, VideoRotation, ::testing::ValuesIn(RotationCases()),
                         [](const auto& info) {
                           return Extension(info.param.format) +
                                  (info.param.keepBytes ? "_bounded" : "_unbounded");
                         });

}  // namespace
}  // namespace coretest
