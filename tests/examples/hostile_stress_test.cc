// A hostile plugin in the real core beside the sample camera and recorder:
// eight threads of tests/plugins/hostile_plugin.cc send records of every
// kind at random (any size, version, class, flags and providerID; no data,
// data without length, buffers up to 64 KiB; releases of payloads held,
// released already or never held; request starts and cancels; packets for
// the parent; log messages of any length and level; configuration events of
// random bytes), while tests/plugins/counting_consumer.cc counts what
// reaches it whole and keeps payloads, and the test's parent end reads what
// the core writes to it. The stop comes from the parent in the middle of it.
//
// What must hold:
//  - every event the core accepted (result 0) that the delivery rule gives
//    the consumer reached it once, unchanged, per sender and kind; after the
//    stop nothing more is accepted, so this is an equality;
//  - every packet the core accepted for the parent reached it whole, in
//    each thread's order;
//  - every payload the consumer kept was released, except the four it keeps
//    on purpose, and those are exactly the leak report's lines, with one
//    summary line for the consumer alone;
//  - the camera and the recorder kept working until the stop: every frame
//    the core accepted from the camera is in the recording;
//  - every thread ended (the plugin's own joined at its Close, every Read
//    returned), the core exited 0, so no sanitizer finding in its process.
//
// Size: CORE_HOSTILE_EVENTS events per thread before the stop (the tree's
// default from tests/examples/CMakeLists.txt, smaller under emulation and
// the sanitizers); the random choices come from CORE_HOSTILE_SEED (printed;
// the environment variable overrides the default).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugins/hostile_tag.h"
#include "tests/support/core_process.h"

namespace coretest {
namespace {

constexpr uint64_t kDefaultSeed = 0x24C0FFEE;
constexpr uint32_t kCamera = 0x00100000;
constexpr uint32_t kCameras = 2;
constexpr uint32_t kParentTarget = 0x02000000;
constexpr uint32_t kParentType = 0x7A;
constexpr uint32_t kLeaks = 4;  // the consumer's
// The core's level-0 lines (the leak report among them) on the console.
constexpr const char* kCoreAtLevelZero =
    "<?xml ?><Ovix Delta=\"0\"><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"
    "</Module></Modules></Ovix>";

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

std::vector<std::vector<std::string>> Lines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (!fields.empty()) lines.push_back(fields);
  }
  return lines;
}

// The "fault ..." lines of a stats file, whole.
std::string Faults(const std::string& text) {
  std::string faults;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("fault ", 0) == 0) faults += line + "\n";
  }
  return faults;
}

// word -> number for every word followed by a number, in the lines other
// than the per-sender counts, leaks and faults ("reads 5 returned 5").
std::map<std::string, uint64_t> Values(const std::string& text) {
  static const std::set<std::string> skipped = {"accepted", "received", "parent", "leak", "fault"};
  const auto number = [](const std::string& word, uint64_t& value) {
    char* end = nullptr;
    value = std::strtoull(word.c_str(), &end, 0);
    return !word.empty() && *end == '\0';
  };
  std::map<std::string, uint64_t> values;
  for (const auto& fields : Lines(text)) {
    if (skipped.count(fields[0])) continue;
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      uint64_t value = 0, ignored = 0;
      if (!number(fields[i], ignored) && number(fields[i + 1], value)) values[fields[i]] = value;
    }
  }
  return values;
}

// (sender, kind) -> count for the lines "<key> SENDER KIND N".
std::map<std::pair<uint32_t, uint32_t>, uint64_t> Counts(const std::string& text,
                                                         const std::string& key) {
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> counts;
  for (const auto& f : Lines(text)) {
    if (f.size() == 4 && f[0] == key) {
      counts[{std::stoul(f[1]), std::stoul(f[2])}] = std::stoull(f[3]);
    }
  }
  return counts;
}

uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int b = 0; b < 4; ++b) value |= uint32_t{static_cast<uint8_t>(bytes[at + b])} << (8 * b);
  return value;
}

// Frames in a recorder file (a 12-byte header, "RFRM", the length and the
// key flag, then the payload); -1 when a header does not frame the file.
int64_t RecordedFrames(const std::string& bytes) {
  int64_t frames = 0;
  for (size_t at = 0; at < bytes.size(); ++frames) {
    if (bytes.size() - at < 12 || Word(bytes, at) != 0x4D524652u ||
        Word(bytes, at + 4) > bytes.size() - at - 12) {
      return -1;
    }
    at += 12 + Word(bytes, at + 4);
  }
  return frames;
}

// A camera's recording: its recorder files (recordings/<provider in 8 hex
// digits>-<serial>.bin) concatenated, lowest serial first.
std::string RecordingOf(const CoreProcess& core, uint32_t provider) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%08x-", provider);
  std::set<std::string> names;  // the serial's fixed width sorts them by serial
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(core.dir() / "recordings", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".bin") {
      names.insert(name);
    }
  }
  std::string bytes;
  for (const auto& name : names) bytes += core.ReadFile("recordings/" + name);
  return bytes;
}

TEST(HostileStress, EveryAcceptedEventArrivesWholeAndEveryKeptPayloadIsReleasedOrReported) {
  const uint64_t seed = FromEnvironment("CORE_HOSTILE_SEED", kDefaultSeed);
  const uint64_t events = FromEnvironment("CORE_HOSTILE_EVENTS", CORE_HOSTILE_EVENTS_DEFAULT);
  std::printf("hostile stress: seed 0x%llx (CORE_HOSTILE_SEED), %llu events per thread\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(events));
  std::fflush(stdout);
  SCOPED_TRACE(testing::Message() << "CORE_HOSTILE_SEED=0x" << std::hex << seed);

  CoreProcess core;
  core.WriteFile("core.xml", kCoreAtLevelZero);
  core.WriteFile("camera.conf",
                 "cameras 2\nfps 50\nkey_interval 10\nvideo_bytes 1000\nkey_bytes 3000\n"
                 "audio_fps 25\naudio_bytes 100\nreport_seconds 1\n");
  core.WriteFile("hostile.conf", "seed " + std::to_string(seed) + "\nevents " +
                                     std::to_string(events) + "\ncap 65536\n");
  for (const char* name : {"camera.so", "recorder.so"}) {
    core.AddLibrary(std::filesystem::path(EXAMPLE_PLUGIN_DIR) / name, name);
  }
  core.AddLibrary(std::filesystem::path(HOSTILE_PLUGIN_DIR) / "hostile_plugin.so", "hostile.so");
  core.AddLibrary(std::filesystem::path(HOSTILE_PLUGIN_DIR) / "counting_consumer.so",
                  "consumer.so");

  const auto begin = std::chrono::steady_clock::now();
  core.Start({.parent = true, .terminal = true});
  ASSERT_TRUE(core.Identify({"stress", "1"}));
  // The parent's end reads all along, until the core has exited.
  std::atomic<bool> exited{false};
  std::vector<std::string> packets;
  std::thread parent([&] {
    while (!exited) {
      for (auto& packet : core.ReceiveFromCore(50ms)) packets.push_back(std::move(packet));
    }
    for (auto& packet : core.ReceiveFromCore(50ms)) packets.push_back(std::move(packet));
  });
  const bool half = core.WaitUntil(
      [&] { return std::filesystem::exists(core.dir() / "hostile.half") || !core.Running(); },
      600s);
  const auto recordedAtStop = RecordingOf(core, kCamera).size();
  const double secondsToStop =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(half && core.Running()) << core.Stderr();
  EXPECT_TRUE(core.SendToCore(Packet(0, 8, "")));
  const int exitCode = core.Wait(600s);
  exited = true;
  parent.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(exitCode, 0) << core.Stderr();

  const std::string hostileText = core.ReadFile("hostile.stats");
  const std::string consumerText = core.ReadFile("consumer.stats");
  ASSERT_FALSE(hostileText.empty());
  ASSERT_FALSE(consumerText.empty());
  auto hostile = Values(hostileText);
  auto consumer = Values(consumerText);
  EXPECT_EQ(hostile["faults"], 0u) << Faults(hostileText);
  EXPECT_EQ(consumer["faults"], 0u) << Faults(consumerText);

  // Nothing accepted was lost or changed on the way to the consumer.
  const auto accepted = Counts(hostileText, "accepted");
  const auto received = Counts(consumerText, "received");
  uint64_t acceptedSum = 0;
  for (uint32_t sender = 0; sender < hostile::kSenders; ++sender) {
    for (uint32_t kind = 0; kind < hostile::kKinds; ++kind) {
      const auto key = std::make_pair(sender, kind);
      EXPECT_EQ(received.count(key) ? received.at(key) : 0,
                accepted.count(key) ? accepted.at(key) : 0)
          << "sender " << sender << " kind " << kind;
      acceptedSum += accepted.count(key) ? accepted.at(key) : 0;
    }
  }
  EXPECT_EQ(consumer["anonymous_config"], hostile["anonymous_config"]);
  EXPECT_GT(acceptedSum, 0u);
  // The stop came in the middle: every thread had events accepted, and
  // threads went on sending after it and were refused.
  for (uint32_t sender = 0; sender < hostile::kThreads; ++sender) {
    uint64_t ofSender = 0;
    for (uint32_t kind = 0; kind < hostile::kKinds; ++kind) {
      ofSender += accepted.count({sender, kind}) ? accepted.at({sender, kind}) : 0;
    }
    EXPECT_GT(ofSender, 0u) << "sender " << sender;
  }
  EXPECT_GT(hostile["saw_stop"], 0u);
  EXPECT_EQ(hostile["threads_joined"], hostile::kThreads);
  EXPECT_GT(hostile["reads"], 1u);
  EXPECT_EQ(hostile["returned"], hostile["reads"]);

  // Every packet accepted for the parent reached it whole, in order.
  std::map<uint32_t, uint64_t> packetsOf;
  std::map<uint32_t, uint32_t> lastSeq;
  size_t broken = 0, outOfOrder = 0;
  for (const std::string& packet : packets) {
    if (packet.size() < 20 || Word(packet, 0) != packet.size() ||
        Word(packet, 4) != kParentTarget || Word(packet, 8) != kParentType ||
        Word(packet, 16) != hostile::Checksum(packet.data() + 20, packet.size() - 20) ||
        Word(packet, 12) >> 24 >= hostile::kSenders) {
      ++broken;
      continue;
    }
    const uint32_t sender = Word(packet, 12) >> 24, seq = Word(packet, 12) & 0xFFFFFF;
    if (sender != hostile::kInRead && lastSeq.count(sender) && seq <= lastSeq[sender]) ++outOfOrder;
    lastSeq[sender] = seq;
    ++packetsOf[sender];
  }
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(outOfOrder, 0u);
  uint64_t parentAccepted = 0;
  for (const auto& f : Lines(hostileText)) {
    if (f.size() == 3 && f[0] == "parent") {
      const uint32_t sender = static_cast<uint32_t>(std::stoul(f[1]));
      EXPECT_EQ(packetsOf[sender], std::stoull(f[2])) << "packets of sender " << sender;
      parentAccepted += std::stoull(f[2]);
    }
  }
  EXPECT_GT(parentAccepted, 0u);

  // The leak report names exactly the consumer's four payloads, and the
  // summary the consumer alone.
  // The console holds the hostile plugin's log lines, long and random: only
  // the lines that can match go to the regular expressions.
  std::vector<std::string> leakLines, summaryLines;
  {
    std::istringstream in(core.Console());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" leaked by plugins [") != std::string::npos) leakLines.push_back(line);
      if (line.find(") still held ") != std::string::npos) summaryLines.push_back(line);
    }
  }
  std::set<std::string> reported;
  static const std::regex leakLine(R"(address (0x[0-9a-f]+) leaked by plugins \[([0-9a-f,]*)\])");
  for (const std::string& line : leakLines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, leakLine)) << line;
    EXPECT_EQ(match[2], "300000") << line;
    reported.insert(match[1]);
  }
  std::set<std::string> leaked;
  uint64_t leakedBytes = 0;
  for (const auto& f : Lines(consumerText)) {
    if (f.size() == 3 && f[0] == "leak") {
      leaked.insert(f[1]);
      leakedBytes += std::stoull(f[2]);
    }
  }
  EXPECT_EQ(leaked.size(), kLeaks);
  EXPECT_EQ(reported, leaked);
  static const std::regex summary(
      R"((\S+) \(ID (0x[0-9a-f]{8})\) still held (\d+) payloads? \((\d+) bytes\))");
  std::vector<std::string> summaries;
  for (const std::string& line : summaryLines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, summary)) << line;
    summaries.push_back(match[0]);
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"consumer.so (ID 0x00300000) still held " +
                                                 std::to_string(kLeaks) + " payloads (" +
                                                 std::to_string(leakedBytes) + " bytes)"}));
  EXPECT_GT(consumer["kept"], kLeaks);
  EXPECT_EQ(consumer["released"] + kLeaks, consumer["kept"]);

  // The camera and the recorder worked on to the stop: every frame the core
  // accepted from the camera is recorded, and the recording grew while the
  // hostile plugin ran.
  EXPECT_GT(recordedAtStop, 0u);
  std::map<std::string, std::map<std::string, uint64_t>> cameraStats;
  for (const auto& f : Lines(core.ReadFile("camera.stats"))) {
    for (size_t i = 2; i + 1 < f.size(); i += 2)
      cameraStats[f[0] + " " + f[1]][f[i]] = std::stoull(f[i + 1]);
  }
  uint64_t stopping = 0;
  for (uint32_t camera = 0; camera < kCameras; ++camera) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", kCamera + camera);
    SCOPED_TRACE(id);
    auto& video = cameraStats[std::string(id) + " video"];
    stopping += video["stopping"] + cameraStats[std::string(id) + " audio"]["stopping"];
    EXPECT_GT(video["accepted"], 0u);
    EXPECT_EQ(video["no_key_frame"] + video["key_frame_gap"] + video["other"], 0u);
    EXPECT_EQ(RecordedFrames(RecordingOf(core, kCamera + camera)),
              static_cast<int64_t>(video["accepted"]));
  }
  EXPECT_EQ(stopping, 1u);

  std::printf(
      "  %.1f s (stop at %.1f s); hostile: %llu accepted, %llu refused, %llu dropped frames, %llu "
      "unanswered, "
      "%llu releases, %llu requests, %llu cancels, %llu reads; delivered to the consumer %llu, "
      "kept %llu; packets to the parent %zu; threads refused for the stop %llu\n",
      seconds, secondsToStop, static_cast<unsigned long long>(hostile["accepted"]),
      static_cast<unsigned long long>(hostile["refused"]),
      static_cast<unsigned long long>(hostile["no_key_frame"] + hostile["key_frame_gap"] +
                                      hostile["throttled"]),
      static_cast<unsigned long long>(hostile["unanswered"]),
      static_cast<unsigned long long>(hostile["releases"]),
      static_cast<unsigned long long>(hostile["requests"]),
      static_cast<unsigned long long>(hostile["cancels"]),
      static_cast<unsigned long long>(hostile["reads"]),
      static_cast<unsigned long long>(acceptedSum),
      static_cast<unsigned long long>(consumer["kept"]), packets.size(),
      static_cast<unsigned long long>(hostile["saw_stop"]));
}

}  // namespace
}  // namespace coretest
