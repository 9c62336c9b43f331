// The sample plugins of examples/ in the core process: the demo's four
// plugins under the stand-in parent (every accepted frame recorded and
// traced, no payload left held), the log plugin's file from the start line
// to the side instance's last line, its flush at Close and its rotation, the
// recorder's files per segment and its retention, the camera's answers to
// dropped frames and to the stop, and the tracer's choice of classes and its
// bounded file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

constexpr const char* kStarted = "successfully started core version";
// core.xml that lets the core's level-0 messages through (the leak report is
// one of them).
constexpr const char* kCoreAtLevelZero =
    "<?xml ?><Ovix Delta=\"0\"><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"
    "</Module></Modules></Ovix>";
constexpr uint32_t kCamera = 0x00100000;  // camera.so's first provider ID

void AddExamples(CoreProcess& core, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    core.AddLibrary(std::filesystem::path(EXAMPLE_PLUGIN_DIR) / name, name);
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// One line of the log plugin's file.
struct LogLine {
  std::string provider;
  int level;
  std::string text;
};

// The lines of a log file; a line not in the log plugin's format fails the
// test.
std::vector<LogLine> ReadLog(const CoreProcess& core, const std::string& file = "dvr.log") {
  static const std::regex format(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC (0x[0-9a-f]{8}) +(-?\d+) (.*))");
  std::vector<LogLine> lines;
  for (const auto& line : Lines(core.ReadFile(file))) {
    std::smatch match;
    if (!std::regex_match(line, match, format)) {
      ADD_FAILURE() << file << ": not a log line: " << line;
      continue;
    }
    lines.push_back({match[1], std::stoi(match[2]), match[3]});
  }
  return lines;
}

std::string LastLogText(const CoreProcess& core) {
  const auto lines = ReadLog(core);
  return lines.empty() ? "" : lines.back().text;
}

// A stats file: each line a name of `nameWords` words, then "key value"
// pairs. Name -> key -> value.
using Stats = std::map<std::string, std::map<std::string, uint64_t>>;
Stats ReadStats(const std::string& text, int nameWords) {
  Stats stats;
  for (const auto& line : Lines(text)) {
    std::istringstream words(line);
    std::string name, word;
    for (int i = 0; i < nameWords && words >> word; ++i) name += (i ? " " : "") + word;
    std::string key;
    uint64_t value = 0;
    while (words >> key >> value) stats[name][key] = value;
  }
  return stats;
}

uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int b = 0; b < 4; ++b) value |= uint32_t{static_cast<uint8_t>(bytes[at + b])} << (8 * b);
  return value;
}

// What a recorded frame's payload says of itself (camera.cc writes it).
struct Frame {
  uint32_t camera;
  uint32_t sequence;
  bool key;
};

// Every frame of a recorder file. A header that does not frame the file, or
// a payload that differs from what the camera sent, fails the test.
std::vector<Frame> ReadRecording(const std::string& bytes) {
  std::vector<Frame> frames;
  for (size_t at = 0; at < bytes.size();) {
    const size_t left = bytes.size() - at;
    if (left < 12 || Word(bytes, at) != 0x4D524652u || Word(bytes, at + 8) > 1 ||
        Word(bytes, at + 4) < 16 || Word(bytes, at + 4) > left - 12) {
      ADD_FAILURE() << "no frame header at byte " << at << " of " << bytes.size();
      break;
    }
    const uint32_t len = Word(bytes, at + 4);
    const bool key = Word(bytes, at + 8) == 1;
    const size_t payload = at + 12;
    const Frame frame{Word(bytes, payload + 4), Word(bytes, payload + 8), key};
    EXPECT_EQ(Word(bytes, payload), 0x54415054u) << "frame " << frame.sequence;
    EXPECT_EQ(Word(bytes, payload + 12), key ? 1u : 0u) << "frame " << frame.sequence;
    size_t wrong = 0;
    for (size_t i = 16; i < len; ++i) {
      wrong += static_cast<uint8_t>(bytes[payload + i]) != static_cast<uint8_t>(frame.sequence + i);
    }
    EXPECT_EQ(wrong, 0u) << "bytes changed in frame " << frame.sequence;
    frames.push_back(frame);
    at = payload + len;
  }
  return frames;
}

// A recorder file's name: <provider in 8 hex digits>-<serial in 6 digits>.<format>.
struct RecordingFile {
  uint32_t provider;
  unsigned serial;
  std::string name;  // relative to the core's directory
};

// The recorder's files in the core's recordings/, lowest serial first.
std::vector<RecordingFile> RecordingFiles(const CoreProcess& core, const std::string& extension) {
  static const std::regex pattern("([0-9a-f]{8})-([0-9]{6})\\." + extension);
  std::vector<RecordingFile> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(core.dir() / "recordings", error)) {
    const std::string name = entry.path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, pattern)) continue;
    files.push_back({static_cast<uint32_t>(std::stoul(match[1], nullptr, 16)),
                     static_cast<unsigned>(std::stoul(match[2])), "recordings/" + name});
  }
  std::sort(files.begin(), files.end(),
            [](const RecordingFile& a, const RecordingFile& b) { return a.serial < b.serial; });
  return files;
}

// A camera's bin recording: its files concatenated in serial order.
std::string RecordingOf(const CoreProcess& core, uint32_t provider) {
  std::string bytes;
  for (const auto& file : RecordingFiles(core, "bin")) {
    if (file.provider == provider) bytes += core.ReadFile(file.name);
  }
  return bytes;
}

// The four plugins of tools/run.sh under the stand-in parent, which stops the
// core after a few seconds. Each camera's recording holds exactly the video
// frames the core accepted from it, in order, none twice, as sent; the
// tracer saw each accepted frame once; and the recorder gave back every
// payload it kept, so the leak report (visible at level 0) names nothing.
TEST(ExamplesDemo, EveryAcceptedFrameIsRecordedAndTracedAndNoPayloadIsLeftHeld) {
  CoreProcess core;
  core.WriteFile("core.xml", kCoreAtLevelZero);
  core.WriteFile("camera.conf",
                 "cameras 2\nfps 20\nkey_interval 10\nvideo_bytes 1000\nkey_bytes 3000\n"
                 "audio_fps 20\naudio_bytes 100\nreport_seconds 1\n");
  AddExamples(core, {"LogPI.so", "camera.so", "recorder.so", "tracer.so"});
  core.Start({.terminal = true, .standInParent = {"--run-for", "3"}});
  ASSERT_EQ(core.Wait(120s), 0) << core.Stderr();

  const std::string console = core.Console();
  EXPECT_NE(console.find("Loaded plugin: recorder.so"), std::string::npos) << console;
  EXPECT_EQ(console.find("leaked by plugins"), std::string::npos) << console;

  const Stats sent = ReadStats(core.ReadFile("camera.stats"), 2);
  const Stats recorded = ReadStats(core.ReadFile("recorder.stats"), 1);
  // (provider, class) -> events traced; provider -> video key frames traced.
  std::map<std::pair<std::string, std::string>, uint64_t> traced;
  std::map<std::string, uint64_t> tracedKeys;
  for (const auto& line : Lines(core.ReadFile("trace.txt"))) {
    std::istringstream words(line);
    std::string time, providerWord, provider, classWord, eventClass;
    words >> time >> providerWord >> provider >> classWord >> eventClass;
    ++traced[{provider, eventClass}];
    if (eventClass == "0x1" && line.find(" key 1") != std::string::npos) ++tracedKeys[provider];
  }

  for (uint32_t camera = 0; camera < 2; ++camera) {
    const std::string id = Hex(kCamera + camera);
    SCOPED_TRACE(id);
    const auto video = sent.at(id + " video");
    const auto audio = sent.at(id + " audio");
    EXPECT_GT(video.at("accepted"), 0u);

    const auto frames = ReadRecording(RecordingOf(core, kCamera + camera));
    EXPECT_EQ(frames.size(), video.at("accepted"));
    EXPECT_EQ(recorded.at(id).at("frames"), frames.size());
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key);
    uint64_t keys = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].camera, camera);
      if (i > 0) {
        EXPECT_LT(frames[i - 1].sequence, frames[i].sequence) << "frame " << i;
      }
      keys += frames[i].key;
    }
    EXPECT_EQ(recorded.at(id).at("key_frames"), keys);

    EXPECT_EQ((traced[{id, "0x1"}]), video.at("accepted"));
    EXPECT_EQ((traced[{id, "0x2"}]), audio.at("accepted"));
    EXPECT_EQ(tracedKeys[id], keys);
  }
  EXPECT_EQ(LastLogText(core), "Plugins unloaded");
}

// The synthetic cameras under the stand-in parent for `seconds`, recording
// in bin with `recorderConf`. Two cameras, a key frame every 5 frames.
void RunRecorder(CoreProcess& core, const std::string& recorderConf, int seconds) {
  core.WriteFile("camera.conf",
                 "cameras 2\nfps 20\nkey_interval 5\nvideo_bytes 1000\nkey_bytes 2000\n"
                 "audio_fps 0\nreport_seconds 0\n");
  core.WriteFile("recorder.conf", recorderConf);
  AddExamples(core, {"camera.so", "recorder.so"});
  core.Start({.standInParent = {"--run-for", std::to_string(seconds)}});
  ASSERT_EQ(core.Wait(120s), 0) << core.Stderr();
}

// With segment_seconds 1 each camera's frames go into a run of files, a new
// one at the first key frame a second or more after the last began: each
// file begins with a key frame, the files in serial order hold every frame
// the core accepted once and in order, and the serials count the files of
// both cameras in one run, continuing after the highest serial of a recorder
// file already there (names of other files do not count).
TEST(Recorder, BeginsANewFileAtAKeyFrameEverySegmentWithSerialsAfterTheHighestThere) {
  constexpr int kSeconds = 5;
  CoreProcess core;
  const std::string earlier = "recordings/00100007-000041.bin";
  core.WriteFile(earlier, "an earlier run's file");
  core.WriteFile("recordings/00100007-000900.txt", "not a recording");
  core.WriteFile("recordings/notes-000950.bin", "not a recording either");
  ASSERT_NO_FATAL_FAILURE(RunRecorder(core, "segment_seconds 1\nkeep_bytes 0\n", kSeconds));

  const Stats sent = ReadStats(core.ReadFile("camera.stats"), 2);
  const Stats recorded = ReadStats(core.ReadFile("recorder.stats"), 1);
  EXPECT_EQ(core.ReadFile(earlier), "an earlier run's file");
  std::vector<unsigned> serials;
  for (const auto& file : RecordingFiles(core, "bin")) {
    if (file.name != earlier) serials.push_back(file.serial);
  }
  for (size_t i = 0; i < serials.size(); ++i) {
    EXPECT_EQ(serials[i], 42 + i) << "file " << i;
  }
  for (uint32_t camera = 0; camera < 2; ++camera) {
    const std::string id = Hex(kCamera + camera);
    SCOPED_TRACE(id);
    std::vector<Frame> frames;
    size_t files = 0;
    for (const auto& file : RecordingFiles(core, "bin")) {
      if (file.provider != kCamera + camera) continue;
      ++files;
      const auto inFile = ReadRecording(core.ReadFile(file.name));
      ASSERT_FALSE(inFile.empty()) << file.name;
      EXPECT_TRUE(inFile.front().key) << file.name;
      frames.insert(frames.end(), inFile.begin(), inFile.end());
    }
    // A second or more per file, and a key frame every quarter second.
    EXPECT_GE(files, 3u);
    EXPECT_LE(files, static_cast<size_t>(kSeconds + 2));
    EXPECT_EQ(recorded.at(id).at("files"), files);
    EXPECT_EQ(frames.size(), sent.at(id + " video").at("accepted"));
    EXPECT_EQ(recorded.at(id).at("frames"), frames.size());
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_LT(frames[i - 1].sequence, frames[i].sequence) << "frame " << i;
    }
  }
}

// keep_bytes bounds the recorder's files: whenever a file begins, the oldest
// closed ones go, an earlier run's first, until the total is within the
// bound; the open files are never deleted. After Close the files other than
// each camera's newest (the open ones at the last file's beginning) are
// within the bound, some of them are left, and every file gone is older than
// every one left.
TEST(Recorder, DeletesTheOldestClosedFilesToKeepTheTotalWithinKeepBytes) {
  constexpr uint64_t kKeepBytes = 100000;  // about four files of a second
  CoreProcess core;
  core.WriteFile("recordings/00100005-000007.bin", std::string(40000, 'x'));
  ASSERT_NO_FATAL_FAILURE(
      RunRecorder(core, "segment_seconds 1\nkeep_bytes " + std::to_string(kKeepBytes) + "\n", 6));

  const auto files = RecordingFiles(core, "bin");
  ASSERT_FALSE(files.empty());
  std::map<uint32_t, unsigned> newest;
  for (const auto& file : files) newest[file.provider] = file.serial;
  ASSERT_EQ(newest.size(), 2u);
  const Stats recorded = ReadStats(core.ReadFile("recorder.stats"), 1);
  uint64_t made = 0;
  for (const auto& [id, counts] : recorded) made += counts.at("files");
  EXPECT_EQ(files.back().serial, 7 + made);

  uint64_t closedBytes = 0;
  unsigned oldestLeft = 0;
  for (const auto& file : files) {
    if (file.serial == newest[file.provider]) continue;
    closedBytes += std::filesystem::file_size(core.dir() / file.name);
    if (oldestLeft == 0) oldestLeft = file.serial;
  }
  EXPECT_LE(closedBytes, kKeepBytes);
  ASSERT_NE(oldestLeft, 0u) << "every closed file deleted";
  // Every serial below the oldest closed file left is gone, the earlier
  // run's file among them.
  EXPECT_GT(oldestLeft, 8u);
  for (const auto& file : files) {
    EXPECT_TRUE(file.serial >= oldestLeft || file.serial == newest[file.provider]) << file.name;
  }
  // What is left of each camera is its newest frames, each file from a key
  // frame, in order.
  for (const auto& [provider, serial] : newest) {
    SCOPED_TRACE(Hex(provider));
    const auto frames = ReadRecording(RecordingOf(core, provider));
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key);
    EXPECT_LT(frames.size(), recorded.at(Hex(provider)).at("frames"));
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_LT(frames[i - 1].sequence, frames[i].sequence) << "frame " << i;
    }
  }
}

std::vector<std::string> TextsOf(const std::vector<LogLine>& lines, const std::string& provider) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    if (line.provider == provider) texts.push_back(line.text);
  }
  return texts;
}

// The table instance writes while the core runs; the side instance, loaded
// once the table instance is gone, appends the shutdown's lines to the same
// file, the last one "Plugins unloaded".
TEST(LogPlugin, WritesTheStartLineAndLastTheSideInstancesShutdownLines) {
  CoreProcess core;
  AddExamples(core, {"LogPI.so"});
  core.AddPlugin("a.so", "id 0x00010000\nworker 1\nworker wait_close\n");
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] { return core.ReadFile("dvr.log").find(kStarted) != std::string::npos; }, 60s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0);

  const auto lines = ReadLog(core);
  std::vector<std::string> afterStart;
  bool started = false;
  for (const auto& line : lines) {
    if (started && line.provider == "0x80000000" && line.level == 100) {
      afterStart.push_back(line.text);
    }
    started = started || line.text.find(kStarted) != std::string::npos;
  }
  ASSERT_TRUE(started);
  EXPECT_EQ(afterStart,
            (std::vector<std::string>{"calling close for a.so", "joining workerthread for a.so",
                                      "calling Unload for a.so", "unloading object a.so",
                                      "Plugins unloaded"}));
  EXPECT_EQ(LastLogText(core), "Plugins unloaded");
}

// A plugin logs while the core stops: every line the core accepted from it
// reached the log plugin before its Close, and Close writes them all out.
TEST(LogPlugin, WritesEveryLineAcceptedBeforeClose) {
  constexpr int kLines = 3000;
  std::string settings = "id 0x00010000\nworker 1\n";
  for (int i = 0; i < kLines; ++i) settings += "worker log 50 line " + std::to_string(i) + "\n";
  settings += "worker wait_close\n";
  CoreProcess core;
  AddExamples(core, {"LogPI.so"});
  core.AddPlugin("a.so", settings);
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] { return core.ReadFile("dvr.log").find(kStarted) != std::string::npos; }, 60s));
  // The stop comes once the worker has begun to log, however slowly it runs.
  ASSERT_TRUE(core.WaitUntil([&] { return !core.Journal("sent", "a.so").empty(); }, 60s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0);

  // The core answers 0 until the stop, then 1: the accepted lines are the
  // first ones.
  std::vector<std::string> accepted;
  for (const auto& sent : core.Journal("sent", "a.so")) {
    if (sent.Get("result") == "0") accepted.push_back("line " + std::to_string(accepted.size()));
  }
  EXPECT_EQ(core.Journal("sent", "a.so").size(), static_cast<size_t>(kLines));
  EXPECT_FALSE(accepted.empty());
  EXPECT_EQ(TextsOf(ReadLog(core), "0x00010000"), accepted);
}

// The log file is rotated before a line would take it past max_bytes: every
// file holds whole lines within the limit, `keep` old files are kept, and
// together they hold the newest lines without a gap.
class LogPluginRotation : public ::testing::TestWithParam<int> {};

TEST_P(LogPluginRotation, KeepsWholeLinesWithinTheLimitInTheNewestFiles) {
  const int keep = GetParam();
  constexpr int kMaxBytes = 4000;
  constexpr int kLines = 200;  // about 90 bytes each: several files' worth
  std::string settings = "id 0x00010000\n";
  for (int i = 0; i < kLines; ++i) {
    settings += "open log 50 line " + std::to_string(i) + " .................................\n";
  }
  CoreProcess core;
  core.WriteFile("logpi.conf", "max_bytes " + std::to_string(kMaxBytes) + "\nkeep " +
                                   std::to_string(keep) + "\n");
  AddExamples(core, {"LogPI.so"});
  core.AddPlugin("a.so", settings);
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] { return core.ReadFile("dvr.log").find(kStarted) != std::string::npos; }, 60s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0);

  EXPECT_FALSE(std::filesystem::exists(core.dir() / ("dvr.log." + std::to_string(keep + 1))));
  // Oldest first: dvr.log.keep ... dvr.log.1, dvr.log.
  std::vector<int> numbers;
  for (int i = keep; i >= 0; --i) {
    const std::string file = i == 0 ? "dvr.log" : "dvr.log." + std::to_string(i);
    SCOPED_TRACE(file);
    const std::string text = core.ReadFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), static_cast<size_t>(kMaxBytes));
    EXPECT_EQ(text.back(), '\n');
    for (const auto& line : TextsOf(ReadLog(core, file), "0x00010000")) {
      numbers.push_back(std::stoi(line.substr(line.find(' ') + 1)));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_GT(numbers.front(), 0);  // the oldest lines are gone
  EXPECT_EQ(numbers.back(), kLines - 1);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  EXPECT_EQ(LastLogText(core), "Plugins unloaded");
}

INSTANTIATE_TEST_SUITE_P(Keep, LogPluginRotation, ::testing::Values(0, 2));

// A camera that never sends a key frame of its own: past 765 frames since
// the last one the core drops video (result 4), and the camera answers with
// a key frame. In the recording every key frame after the first follows a
// lost frame, and no run between key frames is longer than the core takes.
TEST(Camera, SendsAKeyFrameNextWhenTheCoreDropsAFrame) {
  constexpr size_t kFrameBytes = 64;
  constexpr size_t kFrames = 1700;  // two gaps' worth
  CoreProcess core;
  core.WriteFile("camera.conf",
                 "cameras 1\nfps 250\nkey_interval 0\nvideo_bytes 64\nkey_bytes 64\naudio_fps 0\n"
                 "report_seconds 0\n");
  AddExamples(core, {"camera.so", "recorder.so"});
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] { return RecordingOf(core, kCamera).size() >= kFrames * (12 + kFrameBytes); }, 120s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0);

  const auto video = ReadStats(core.ReadFile("camera.stats"), 2).at(Hex(kCamera) + " video");
  EXPECT_GE(video.at("key_frame_gap"), 2u);
  EXPECT_EQ(video.at("no_key_frame"), 0u);
  const auto frames = ReadRecording(RecordingOf(core, kCamera));
  EXPECT_EQ(frames.size(), video.at("accepted"));
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.front().key);
  size_t run = 0, keys = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    run = frames[i].key ? 1 : run + 1;
    keys += frames[i].key;
    EXPECT_LE(run, 765u) << "frame " << i;
    if (i > 0 && frames[i].key) {
      EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 2) << "key frame " << i;
    }
    if (i > 0 && !frames[i].key) {
      EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 1) << "frame " << i;
    }
  }
  EXPECT_GE(keys, 3u);  // the first, and one answer to each of the two drops at least
}

// The core answers "stopping" from the stop on; here a plugin that closes
// first takes its time, so the camera still sends then. Its first such
// answer ends its sending, for every camera and medium.
TEST(Camera, StopsSendingAtTheFirstStoppingAnswer) {
  CoreProcess core;
  core.WriteFile("camera.conf", "cameras 2\nfps 20\naudio_fps 20\nreport_seconds 0\n");
  AddExamples(core, {"camera.so"});
  // The larger class-0x20 mask closes first.
  core.AddPlugin("slow.so", "id 0x00010000\nmasks 0 0 0 0 0 0xFF 0 0 0\nclose sleep_ms 1000\n");
  core.Start({.standInParent = {"--run-for", "2"}});
  ASSERT_EQ(core.Wait(120s), 0) << core.Stderr();

  uint64_t stopping = 0, accepted = 0;
  for (const auto& [stream, counts] : ReadStats(core.ReadFile("camera.stats"), 2)) {
    stopping += counts.at("stopping");
    accepted += counts.at("accepted");
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(stopping, 1u);
}

// The camera's counters request (type 0x20) from the parent: each answer is
// one packet, a header with the whole length, the request's target word,
// type 0x21 and the request's tag, then "frames=N keyframes=K" without a
// NUL, counting the video frames the core accepted so far. Other packets get
// no answer.
TEST(Camera, AnswersTheParentsCountersRequestWithItsAcceptedFrames) {
  CoreProcess core;
  core.WriteFile("camera.conf",
                 "cameras 2\nfps 50\nkey_interval 10\naudio_fps 0\n"
                 "report_seconds 0\n");
  AddExamples(core, {"camera.so"});
  core.Start({.parent = true});
  ASSERT_TRUE(core.Identify({"parent", "1"}));
  const uint32_t target = kCamera << 4;
  // Not answered: another type for the camera, a request for no plugin.
  ASSERT_TRUE(core.SendToCore(Packet(target, 0x22, "")));
  ASSERT_TRUE(core.SendToCore(Packet(0x02000000, 0x20, "")));

  struct Request {
    uint32_t target;
    uint32_t tag;
    std::string payload;
  };
  const Request requests[] = {{target, 0xA1, ""}, {target | 0xABCDE, 0xB2C3D4E5, "any text"}};
  static const std::regex text(R"(frames=(\d+) keyframes=(\d+))");
  uint64_t frames = 0, lastFrames = 0;
  // Asked until the core has taken a good number of frames.
  for (int round = 0; round < 200 && frames < 40; ++round) {
    const Request& request = requests[round % 2];
    std::string bytes = Packet(request.target, 0x20, request.payload);
    for (int b = 0; b < 4; ++b) bytes[12 + b] = static_cast<char>(request.tag >> (8 * b));
    ASSERT_TRUE(core.SendToCore(bytes));
    const auto answers = core.ReceiveFromCore(20s);
    ASSERT_EQ(answers.size(), 1u) << "round " << round;
    const std::string& answer = answers[0];
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(Word(answer, 0), answer.size());
    EXPECT_EQ(Word(answer, 4), request.target);
    EXPECT_EQ(Word(answer, 8), 0x21u);
    EXPECT_EQ(Word(answer, 12), request.tag);
    std::smatch match;
    const std::string body = answer.substr(16);
    ASSERT_TRUE(std::regex_match(body, match, text)) << body;
    frames = std::stoull(match[1]);
    const uint64_t keys = std::stoull(match[2]);
    EXPECT_GE(frames, lastFrames);
    EXPECT_LE(keys, frames);
    if (frames > 0) {
      EXPECT_GE(keys, 1u);  // a camera's first accepted frame is a key frame
    }
    lastFrames = frames;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(frames, 40u);
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();

  uint64_t accepted = 0;
  for (const char* id : {"0x00100000 video", "0x00100001 video"}) {
    accepted += ReadStats(core.ReadFile("camera.stats"), 2).at(id).at("accepted");
  }
  EXPECT_GE(accepted, frames);
}

// Only the classes named in tracer.conf, through their masks: the camera's
// video frames with the frame-flag mask, not its audio, not the core's log
// messages, and not an event of another class without flags, which a mask
// of 0 still lets through.
TEST(Tracer, WritesALineForEveryEventOfTheChosenClassesOnly) {
  CoreProcess core;
  core.WriteFile("tracer.conf", "classes 0x1\nmask 0x1 0x2000000\n");
  core.WriteFile("camera.conf", "cameras 2\nfps 20\naudio_fps 20\nreport_seconds 1\n");
  AddExamples(core, {"camera.so", "tracer.so"});
  core.AddPlugin("other.so", "id 0x00010000\nopen event 0x8 0 16\n");
  core.Start({.standInParent = {"--run-for", "3"}});
  ASSERT_EQ(core.Wait(120s), 0) << core.Stderr();

  ASSERT_EQ(core.Journal("sent", "other.so").at(0).Get("result"), "0");
  const Stats sent = ReadStats(core.ReadFile("camera.stats"), 2);
  uint64_t accepted = 0;
  for (const char* id : {"0x00100000 video", "0x00100001 video"}) {
    accepted += sent.at(id).at("accepted");
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(sent.at("0x00100000 audio").at("accepted"), 0u);
  const auto lines = Lines(core.ReadFile("trace.txt"));
  EXPECT_EQ(lines.size(), accepted);
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" class 0x1 flags 0x1000000 "), std::string::npos) << line;
  }
}

// With max_bytes the trace file becomes trace.txt.1 before a line would take
// it past the bound: both files hold whole lines within the bound, and
// together, .1 first, the newest lines without a gap.
TEST(Tracer, KeepsTheNewestLinesInTwoFilesWithinMaxBytes) {
  constexpr int kMaxBytes = 3000;
  constexpr int kEvents = 300;  // about 70 bytes a line: seven files' worth
  std::string settings = "id 0x00010000\n";
  for (int i = 1; i <= kEvents; ++i) settings += "open event 0x8 0 " + std::to_string(i) + "\n";
  CoreProcess core;
  core.WriteFile("tracer.conf", "classes 0x8\nmax_bytes " + std::to_string(kMaxBytes) + "\n");
  AddExamples(core, {"tracer.so"});
  core.AddPlugin("a.so", settings);
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] { return core.Journal("sent", "a.so").size() == static_cast<size_t>(kEvents); }, 60s));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(60s), 0) << core.Stderr();

  static const std::regex line(
      R"(\d+\.\d{6} provider 0x00010000 class 0x8 flags 0x0 len (\d+) key 0)");
  EXPECT_FALSE(std::filesystem::exists(core.dir() / "trace.txt.2"));
  std::vector<int> lengths;
  for (const char* file : {"trace.txt.1", "trace.txt"}) {
    SCOPED_TRACE(file);
    const std::string text = core.ReadFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), static_cast<size_t>(kMaxBytes));
    EXPECT_EQ(text.back(), '\n');
    for (const auto& l : Lines(text)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(l, match, line)) << l;
      lengths.push_back(std::stoi(match[1]));
    }
  }
  ASSERT_FALSE(lengths.empty());
  EXPECT_GT(lengths.front(), 1);  // the oldest lines are gone
  EXPECT_EQ(lengths.back(), kEvents);
  for (size_t i = 1; i < lengths.size(); ++i) EXPECT_EQ(lengths[i], lengths[i - 1] + 1);
}

}  // namespace
}  // namespace coretest
