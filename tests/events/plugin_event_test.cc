// The event entry point: what is answered at once, what is filtered, what is
// queued and with which result.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/events/events_fixture.h"

namespace eventstest {
namespace {

constexpr uint32_t kCamera = 0x00010000;
constexpr uint32_t kOtherCamera = 0x00020000;
constexpr uint32_t kFrame = DVR_FLAG_FRAME;

int SendFrame(uint32_t provider, uint32_t eventType, bool key) {
  _EventParmsIn frame = MakeEvent(provider, eventType, kFrame);
  frame.keyFrame = key ? 1 : 0;
  return Send(frame);
}

using PluginEvent = EventsTest;

TEST_F(PluginEvent, QueuesAPrivateCopyOfRecordAndPayload) {
  char payload[] = "frame-bytes";
  _EventParmsIn event = MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0x5, payload, sizeof payload);
  FillEventSpecificBytes(event, 7);
  ASSERT_EQ(Send(event), DVR_RESULT_ACCEPTED);
  std::memset(payload, 'x', sizeof payload);  // the caller keeps its own buffer

  const auto queue = core->Queue();
  ASSERT_EQ(queue.size(), 1u);
  const _EventParmsIn& queued = queue[0];
  EXPECT_NE(queued.data, static_cast<void*>(payload));
  EXPECT_EQ(std::string(static_cast<const char*>(queued.data)), "frame-bytes");
  EXPECT_EQ(queued.len, sizeof payload);
  EXPECT_EQ(queued.providerID, kCamera);
  EXPECT_EQ(queued.flags, 0x5u);
  constexpr size_t kSpecific = offsetof(_EventParmsIn, extra0);
  EXPECT_EQ(
      std::memcmp(reinterpret_cast<const uint8_t*>(&queued) + kSpecific,
                  reinterpret_cast<const uint8_t*>(&event) + kSpecific, sizeof event - kSpecific),
      0);
}

TEST_F(PluginEvent, DataWithoutLengthIsQueuedWithNeither) {
  char payload[] = "ignored";
  ASSERT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0, payload, 0)), DVR_RESULT_ACCEPTED);
  // A cancel code from a plugin (providerID not 0) is an ordinary event.
  ASSERT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CANCEL, 0)), DVR_RESULT_ACCEPTED);

  const auto queue = core->Queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].data, nullptr);
  EXPECT_EQ(queue[0].len, 0u);
  EXPECT_EQ(queue[1].eventType, DVR_EVENT_CANCEL);
}

TEST_F(PluginEvent, ReleaseAndParentSendAreAnsweredWithoutQueueing) {
  // A release leaves the result as the caller set it, also for null data.
  EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_RELEASE, 0, nullptr, 0), 42), 42);
  void* held = std::malloc(16);
  core->leakTable.holdBuffer(held, 16, kCamera);
  EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_RELEASE, 0, held, 16), 42), 42);
  EXPECT_EQ(core->leakTable.blockCount(), 0u);

  // No parent link: the handed-over buffer is freed and the send refused.
  void* packet = std::malloc(32);
  EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_TO_PARENT, 0, packet, 32)), DVR_RESULT_REFUSED);
  EXPECT_EQ(core->QueueSize(), 0u);
}

void* NoMemory(size_t) { return nullptr; }

TEST_F(PluginEvent, NoMemoryForThePayloadCopyRefusesWithMinusOne) {
  char payload[] = "frame";
  {
    ScopedPayloadAllocator failing(NoMemory);
    EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0, payload, sizeof payload)),
              DVR_RESULT_NO_MEMORY);
    // Without a payload nothing needs a copy.
    EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0)), DVR_RESULT_ACCEPTED);
  }
  EXPECT_STREQ(payload, "frame");
  const auto queue = core->Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].data, nullptr);
}

TEST_F(PluginEvent, StoppingRefusesQueueingButAnswersQueriesAndPrints) {
  core->RequestStop();
  EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0)), DVR_RESULT_REFUSED);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, true), DVR_RESULT_REFUSED);
  EXPECT_EQ(QueryLogLevel(kCoreProviderID, CoreEventForwarder), 25);
  // A request is neither refused nor queued.
  EXPECT_EQ(Send(MakeEvent(0, DVR_EVENT_CLASS_8, 0, nullptr, 0, 3)), DVR_RESULT_ACCEPTED);

  const char text[] = "still printed";
  _EventParmsIn message =
      MakeEvent(kCamera, DVR_EVENT_LOG, DVR_FLAG_LOG_MESSAGE, text, sizeof text);
  message.logLevel = 50;
  EXPECT_EQ(Send(message), DVR_RESULT_REFUSED);
  EXPECT_EQ(core->LinesStartingWith("still printed").size(), 1u);
  EXPECT_EQ(core->QueueSize(), 0u);
}

TEST_F(PluginEvent, VideoPassesFromAKeyFrameFor764MoreFrames) {
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_NO_KEY_FRAME);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_NO_KEY_FRAME);
  ASSERT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, true), DVR_RESULT_ACCEPTED);
  for (int i = 1; i <= 764; ++i) {
    ASSERT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_ACCEPTED) << "frame " << i;
  }
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_KEY_FRAME_GAP);
  // Far past the limit (where a plain counter would keep growing) every
  // non-key frame is still dropped, and a key frame starts over.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_KEY_FRAME_GAP);
  }
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, true), DVR_RESULT_ACCEPTED);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_ACCEPTED);

  // Tracking is per provider; audio and non-frame video are not tracked.
  EXPECT_EQ(SendFrame(kOtherCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_NO_KEY_FRAME);
  EXPECT_EQ(SendFrame(kOtherCamera, DVR_EVENT_AUDIO, false), DVR_RESULT_ACCEPTED);
  EXPECT_EQ(Send(MakeEvent(kOtherCamera, DVR_EVENT_VIDEO, 0)), DVR_RESULT_ACCEPTED);
  EXPECT_EQ(core->QueueSize(), 1u + 764 + 2 + 2);
}

// Enough cameras that every shard of the tracking keeps some in place and
// the rest in its map: each still waits for its own key frame alone.
TEST_F(PluginEvent, EveryCameraOfManyWaitsForItsOwnKeyFrame) {
  constexpr uint32_t kCameras = 200;
  auto camera = [](uint32_t i) { return (i + 1) << 16; };
  for (uint32_t i = 0; i < kCameras; ++i) {
    ASSERT_EQ(SendFrame(camera(i), DVR_EVENT_VIDEO, false), DVR_RESULT_NO_KEY_FRAME) << i;
  }
  for (uint32_t i = 0; i < kCameras; i += 2) {
    ASSERT_EQ(SendFrame(camera(i), DVR_EVENT_VIDEO, true), DVR_RESULT_ACCEPTED) << i;
  }
  for (uint32_t i = 0; i < kCameras; ++i) {
    ASSERT_EQ(SendFrame(camera(i), DVR_EVENT_VIDEO, false),
              i % 2 == 0 ? DVR_RESULT_ACCEPTED : DVR_RESULT_NO_KEY_FRAME)
        << i;
  }
}

TEST_F(PluginEvent, ThrottlingDropsMediaFramesAndRestartsKeyFrameTracking) {
  ASSERT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, true), DVR_RESULT_ACCEPTED);
  ASSERT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_ACCEPTED);
  const size_t queued = core->QueueSize();

  core->memoryMonitor.throttled = true;
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, true), DVR_RESULT_THROTTLED);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_THROTTLED);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_AUDIO, false), DVR_RESULT_THROTTLED);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO | DVR_EVENT_AUDIO, false), DVR_RESULT_THROTTLED);
  // Not a media frame: not throttled.
  EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_VIDEO, 0)), DVR_RESULT_ACCEPTED);
  EXPECT_EQ(core->droppedVideoFrames.load(), 3u);
  EXPECT_EQ(core->droppedAudioFrames.load(), 2u);
  EXPECT_EQ(core->QueueSize(), queued + 1);

  core->memoryMonitor.throttled = false;
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_NO_KEY_FRAME);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_AUDIO, false), DVR_RESULT_ACCEPTED);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, true), DVR_RESULT_ACCEPTED);
  EXPECT_EQ(SendFrame(kCamera, DVR_EVENT_VIDEO, false), DVR_RESULT_ACCEPTED);
}

TEST_F(PluginEvent, LevelQueryAnswersTheProviderThreshold) {
  core->logLevels[1] = 50;
  core->logLevels[3] = 0;
  core->logLevels[254] = 100;
  const struct {
    uint32_t provider;
    int threshold;
  } cases[] = {
      {kCoreProviderID, 25}, {0x00010000, 50}, {0x00020000, -1}, {0x00030005, 0},
      {0x00FE0000, 100},     {0x00FF0000, -1}, {0x0FFF0000, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryLogLevel(c.provider, CoreEventForwarder), c.threshold) << std::hex << c.provider;
  }
  EXPECT_EQ(core->QueueSize(), 0u);
}

TEST_F(PluginEvent, LogMessagesArePrintedAndQueuedByThreshold) {
  const struct {
    int threshold;
    int level;
    bool printed;
    bool queued;
  } cases[] = {
      {-1, 0, true, false},   {-1, 1, true, true},  {-1, 100, true, true}, {50, 25, false, false},
      {50, 49, false, false}, {50, 50, true, true}, {0, 0, true, true},    {120, 100, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " level " << c.level);
    core->logLevels[1] = static_cast<int8_t>(c.threshold);
    const std::string text =
        "message " + std::to_string(c.threshold) + "/" + std::to_string(c.level);
    _EventParmsIn message = MakeEvent(0x00010000, DVR_EVENT_LOG, DVR_FLAG_LOG_MESSAGE, text.c_str(),
                                      static_cast<uint32_t>(text.size() + 1));
    message.logLevel = c.level;
    const size_t before = core->QueueSize();
    // Filtered or only printed: the result stays as the caller set it.
    EXPECT_EQ(Send(message, 42), c.queued ? DVR_RESULT_ACCEPTED : 42);
    EXPECT_EQ(core->QueueSize(), before + (c.queued ? 1 : 0));
    const auto lines = core->LinesStartingWith(text);
    ASSERT_EQ(lines.size(), c.printed ? 1u : 0u);
    if (c.printed) {
      const LogLine last = core->Lines().back();
      EXPECT_EQ(last.providerID, 0x00010000u);
      EXPECT_EQ(last.level, c.level);
    }
  }
}

TEST_F(PluginEvent, LongLogMessageArrivesCutTo511Characters) {
  const std::string text(600, 'x');
  EXPECT_EQ(LogMessage(0x00010000, CoreEventForwarder, 50, "%s", text.c_str()), 0);
  const auto lines = core->LinesStartingWith("xxx");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(511, 'x'));

  const auto queue = core->Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].len, 512u);
  EXPECT_EQ(queue[0].flags, DVR_CORE_LOG_FLAGS);
  EXPECT_EQ(queue[0].logLevel, 50);
  EXPECT_EQ(std::strlen(static_cast<const char*>(queue[0].data)), 511u);

  // Below the threshold nothing is sent at all.
  core->logLevels[1] = 60;
  EXPECT_EQ(LogMessage(0x00010000, CoreEventForwarder, 50, "%s", "dropped"), 0);
  EXPECT_TRUE(core->LinesStartingWith("dropped").empty());
  EXPECT_EQ(core->QueueSize(), 1u);
}

// Log text is read within `len` only: a text without a NUL in its len bytes
// is cut there for the sink, and the queued copy ends with a NUL of its own,
// so that a receiver reading it as a C string stays inside the copy.
TEST_F(PluginEvent, LogTextIsReadWithinItsLengthOnly) {
  FakePlugin& logger = AddPlugin({"logger.so", 0x00030000, MasksFor({{DVR_EVENT_LOG, 0x2}})});
  std::vector<std::string> received;
  logger.onWrite = [&](const _WriteParmsIn& in) {
    const auto* text = static_cast<const char*>(in.data);
    received.push_back(std::to_string(in.len) + ":" + (text != nullptr ? text : "(null)"));
  };
  StartLoop();
  const struct {
    const char* bytes;
    uint32_t len;
    const char* printed;
  } cases[] = {
      {"hello world", 5, "hello"},  // no NUL within len
      {"two\0words", 9, "two"},     // ends at the first NUL
      {"counted", 8, "counted"},    // len counts the terminator
      {"nothing", 0, ""},           // len 0: an empty text, nothing copied
  };
  for (const auto& c : cases) {
    _EventParmsIn message = MakeEvent(kCamera, DVR_EVENT_LOG, DVR_FLAG_LOG_MESSAGE, c.bytes, c.len);
    message.logLevel = 50;
    EXPECT_EQ(Send(message), DVR_RESULT_ACCEPTED) << c.printed;
  }
  ASSERT_TRUE(logger.WaitForCalls(Call::Kind::kWrite, 4));
  std::vector<std::string> printed;
  for (const LogLine& line : core->Lines()) printed.push_back(line.text);
  EXPECT_EQ(printed, (std::vector<std::string>{"hello", "two", "counted", ""}));
  EXPECT_EQ(received, (std::vector<std::string>{"5:hello", "9:two", "8:counted", "0:(null)"}));
}

}  // namespace
}  // namespace eventstest
