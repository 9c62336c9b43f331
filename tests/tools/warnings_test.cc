// plugin-info's warnings and --verify verdicts over inspections made up in
// the test: one clean camera-and-recorder, and one mistake per case.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/plugin-info/inspection.h"

namespace plugininfo {
namespace {

// Stands for an exported entry point; never called.
int Exported(void*, void*) { return 0; }

// Exports everything, subscribes to video frames through Write, logs one
// well-formed message from Load and sends one key frame from its worker.
Inspection Clean() {
  // Members not assigned here keep the defaults of Inspection, and the cases rely on them. The
  // case that sets workerReturned to false expects a new warning, so the default has to pass as a
  // worker that returned after Close.
  Inspection r;
  r.path = r.fileName = "cam.so";
  r.opened = true;
  // The table yields a pointer to member for each entry point, so a name added to it is filled
  // here as well. The cases then null single members to model a missing export.
  for (const host::EntryPointName& entry : host::kEntryPointNames)
    r.exports.*entry.member = Exported;
  r.loadCalled = true;
  r.reply.size = sizeof r.reply;
  r.reply.version = 2;
  // The upper half of an ID is its level index: 0x00010000 has index 1, and 0x00470001 in the
  // cases below has 0x47 = 71. Index 1 sets off none of the ID warnings.
  r.reply.ID = 0x00010000;
  r.reply.eventMasks[0] = DVR_MASK_MEDIA_FRAMES;
  r.reply.acceptsWrites = 1;
  r.reply.wantsWorkerThread = 1;
  r.reply.defaultLogLevel = 25;
  r.workerStarted = true;
  r.unloaded = r.libraryClosed = true;

  SentEvent log;
  log.duringLoad = true;
  log.recordSize = sizeof(_EventParmsIn);
  // This size, version 1 and a result left at 0 are the state the checks expect of an out record
  // before the call.
  log.outSize = sizeof(_EventParmsOut);
  log.outVersion = 1;
  log.eventType = DVR_EVENT_LOG;
  log.flags = DVR_FLAG_LOG_MESSAGE;
  log.providerID = r.reply.ID;
  log.logLevel = 25;
  log.hasData = true;
  // Five letters and the terminating NUL, which is why nulWithinLen is true below.
  log.len = 6;
  log.text = "hello";
  log.nulWithinLen = true;
  // The frame starts as a copy of the log event, so it keeps the record sizes, the out version,
  // the provider ID and the data flag that the checks also look at. Only what makes it a video
  // frame sent after Load is changed.
  SentEvent frame = log;
  frame.duringLoad = false;
  frame.eventType = DVR_EVENT_VIDEO;
  frame.flags = DVR_FLAG_FRAME;
  frame.keyFrame = 1;
  frame.text.clear();
  // The order is fixed: LogEvent reads element 0 and FirstFrame element 1.
  r.events = {log, frame};
  r.eventCount = 2;
  return r;
}

// The reference points into the vector, so it must not be kept across an insertion into r.events.
SentEvent& FirstFrame(Inspection& r) { return r.events[1]; }
// Another ID, under which the plugin also sends its events.
void SetId(Inspection& r, uint32_t id) {
  r.reply.ID = id;
  // The events have to follow the new ID. Otherwise they would count as sent under another
  // provider, and a case would get a second warning beside the one about the ID.
  for (SentEvent& e : r.events) e.providerID = id;
}
// This event has duringLoad set, so cases about sending from Load change it, while those about
// later sending change FirstFrame.
SentEvent& LogEvent(Inspection& r) { return r.events[0]; }

struct Case {
  const char* name;
  std::function<void(Inspection&)> change;
  const char* warning;  // a part of the one expected warning; "" for none
};

// Each entry changes a fresh Clean() just enough to give one warning, or none where it marks the
// limit of a rule. A change that sets off a second warning fails the case, so some entries adjust
// further fields to keep other checks quiet.
const Case kCases[] = {
    {"Clean", [](Inspection&) {}, ""},
    // Masks.
    {"FrameFlagAsMask", [](Inspection& r) { r.reply.eventMasks[0] = DVR_FLAG_FRAME; },
     "the mask of class 0x1 (0x01000000) has bit 24 set"},
    {"Bit24BesideBit25", [](Inspection& r) { r.reply.eventMasks[1] = 0x03000000; }, ""},
    {"Bit24WithoutWrites",
     [](Inspection& r) {
       r.reply.eventMasks[0] = DVR_FLAG_FRAME;
       r.reply.acceptsWrites = 0;
       // Serving reads keeps the warning about neither writes nor reads away, leaving only the
       // question of whether bit 24 matters when writes are off.
       r.reply.servesReads = 1;
     },
     ""},
    {"WritesWithAllMasksZero", [](Inspection& r) { r.reply.eventMasks[0] = 0; },
     "all nine masks are 0"},
    {"MasksWithoutWritesOrReads", [](Inspection& r) { r.reply.acceptsWrites = 0; },
     "neither accepts writes nor serves reads"},
    {"OnlyTheClosingKeyWithoutWritesOrReads",
     [](Inspection& r) {
       r.reply.acceptsWrites = 0;
       // With slot 0 still set, as in the case before, the warning would appear. Slot 5 alone does
       // not cause it.
       r.reply.eventMasks[0] = 0;
       r.reply.eventMasks[5] = 7;
     },
     ""},
    // Entry points the flags ask for.
    {"WorkerWithoutIOCTL", [](Inspection& r) { r.exports.IOCTL = nullptr; },
     "asks for a worker thread but does not export IOCTL"},
    {"ReadsWithoutRead",
     [](Inspection& r) {
       // Clean() leaves servesReads off, so the flag has to be turned on before the missing Read
       // can matter.
       r.reply.servesReads = 1;
       r.exports.Read = nullptr;
     },
     "serves reads but does not export Read"},
    {"WritesWithoutWrite", [](Inspection& r) { r.exports.Write = nullptr; },
     "accepts writes but does not export Write"},
    {"WorkerWithoutClose", [](Inspection& r) { r.exports.Close = nullptr; },
     "does not export Close"},
    {"WorkerStillInsideAfterClose", [](Inspection& r) { r.workerReturned = false; },
     "IOCTL code 1 had not returned after Close"},
    {"WorkerReturnedBeforeClose", [](Inspection& r) { r.workerReturnedBeforeClose = true; },
     "the worker thread (IOCTL code 1) returned before Close"},
    // Without IOCTL the thread ends at once: that has a warning of its own.
    {"WorkerWithoutIOCTLReturnedBeforeClose",
     [](Inspection& r) {
       r.exports.IOCTL = nullptr;
       r.workerReturnedBeforeClose = true;
     },
     "asks for a worker thread but does not export IOCTL"},
    // IDs.
    {"SharesTheIndexOfPlacedFirst", [](Inspection& r) { SetId(r, 0x00060002); },
     "ID 0x00060002 shares level index 6 with 0x00060000 but is not it"},
    {"SharesTheIndexOfRemovedFirst", [](Inspection& r) { SetId(r, 0x00080001); },
     "ID 0x00080001 shares level index 8 with 0x00080000 but is not it"},
    {"SharesTheIndexOfNeverClosed", [](Inspection& r) { SetId(r, 0x00470001); },
     "ID 0x00470001 shares level index 71 with 0x00470000 but is not it"},
    {"ExactSpecialId", [](Inspection& r) { SetId(r, DVR_ID_REMOVED_FIRST); }, ""},
    {"SharesTheCoresIndex", [](Inspection& r) { SetId(r, 0x00000005); },
     "level index 0, the core's own"},
    {"IndexPastTheLevelTable", [](Inspection& r) { SetId(r, 0x00FF0000); },
     "level index 255, past the level table"},
    // Default log level.
    {"DefaultLevelOutOfRange", [](Inspection& r) { r.reply.defaultLogLevel = 101; },
     "default log level 101 is outside -1..100"},
    {"DefaultLevelNoneSet", [](Inspection& r) { r.reply.defaultLogLevel = -1; }, ""},
    {"DefaultLevelZeroIsNone", [](Inspection& r) { r.reply.defaultLogLevel = 0; }, ""},
    // Records of sent events.
    {"EventRecordOfAnotherSize", [](Inspection& r) { LogEvent(r).recordSize = 12; },
     "an event record had size 12"},
    {"OutRecordNotInitialised", [](Inspection& r) { FirstFrame(r).outResult = 7; },
     "before the call: the caller sets size 12, version 1 and result 0"},
    {"OutRecordWithoutVersion", [](Inspection& r) { FirstFrame(r).outVersion = 0; },
     "version 0, result 0 before the call"},
    {"FlagsZeroReachEveryWriter",
     [](Inspection& r) {
       FirstFrame(r).eventType = DVR_EVENT_CLASS_4;
       FirstFrame(r).flags = 0;
     },
     "class 0x4 was sent with flags 0x0 (m = 0), which is within every mask"},
    {"OnlyBit31IsFlagsZeroToo",
     [](Inspection& r) {
       // m leaves bit 31 out, so 0x80000000 gives m = 0 just as flags 0 does, while the message
       // still prints the flags as sent.
       FirstFrame(r).eventType = DVR_EVENT_CLASS_8;
       FirstFrame(r).flags = 0x80000000;
     },
     "class 0x8 was sent with flags 0x80000000 (m = 0)"},
    {"ConfigurationWithFlagsZero",
     [](Inspection& r) {
       // Configuration events are exempt from the warning the two cases above expect.
       FirstFrame(r).eventType = DVR_EVENT_CONFIG;
       FirstFrame(r).flags = 0;
     },
     ""},
    {"ClassNobodyReceives", [](Inspection& r) { FirstFrame(r).eventType = 0x800; },
     "class 0x800 has no class bit the core delivers"},
    // Providers.
    {"UnderAnotherProvider", [](Inspection& r) { FirstFrame(r).providerID = 0x00020000; },
     "sent under providerID 0x00020000, not the plugin's own ID 0x00010000"},
    {"ReadRequestFromLoad", [](Inspection& r) { LogEvent(r).providerID = 0; },
     "sent from Load with providerID 0, which makes it a read request"},
    {"ReadRequestLater", [](Inspection& r) { FirstFrame(r).providerID = 0; }, ""},
    {"CancelNamesNoProvider",
     [](Inspection& r) {
       FirstFrame(r).eventType = DVR_EVENT_CANCEL;
       FirstFrame(r).providerID = 0;
     },
     ""},
    {"ParentPacketWithoutProvider",
     [](Inspection& r) {
       // The same Load-time event with providerID 0 is warned about as a read request when it is a
       // log message, but not when it is a packet to the parent.
       LogEvent(r).eventType = DVR_EVENT_TO_PARENT;
       LogEvent(r).providerID = 0;
     },
     ""},
    // Releases.
    {"ReleaseUnderAnotherId",
     [](Inspection& r) {
       FirstFrame(r).eventType = DVR_EVENT_RELEASE;
       // The ID is compared whole: 0x00010001 has the same level index 1 as the plugin and still
       // counts as another ID.
       FirstFrame(r).providerID = 0x00010001;
     },
     "a release named providerID 0x00010001, not the plugin's own ID 0x00010000"},
    {"ReleaseOfNull",
     [](Inspection& r) {
       FirstFrame(r).eventType = DVR_EVENT_RELEASE;
       FirstFrame(r).hasData = false;
     },
     "a release with data NULL releases nothing"},
    {"ReleaseFromLoad", [](Inspection& r) { LogEvent(r).eventType = DVR_EVENT_RELEASE; },
     "a release sent from Load releases nothing"},
    // Log messages.
    {"LenWithoutTheNul", [](Inspection& r) { LogEvent(r).nulWithinLen = false; },
     "len counts the terminating NUL"},
    {"MessageLevelOutOfRange", [](Inspection& r) { LogEvent(r).logLevel = 200; },
     "a log message had level 200"},
    {"QueryIsNoMessage",
     [](Inspection& r) {
       LogEvent(r).flags = DVR_FLAG_LEVEL_QUERY;
       // The NUL rule applies to log messages only, so a level query may break it without a
       // warning.
       LogEvent(r).nulWithinLen = false;
     },
     ""},
    // Video frames.
    {"FirstFrameNotKey", [](Inspection& r) { FirstFrame(r).keyFrame = 0; },
     "the first video frame is not a key frame"},
    {"KeyFrameNotOne",
     [](Inspection& r) {
       // The copy goes in at position 1 and the original moves to position 2. The first frame
       // therefore stays a proper key frame, and only the later one has the odd value.
       r.events.insert(r.events.begin() + 1, FirstFrame(r));
       r.events[2].keyFrame = 2;
     },
     "a video frame had keyFrame 2"},
    {"AudioNeedsNoKeyFrame",
     [](Inspection& r) {
       FirstFrame(r).eventType = DVR_EVENT_AUDIO;
       FirstFrame(r).keyFrame = 0;
     },
     ""},
};

class WarningsTest : public ::testing::TestWithParam<Case> {};

TEST_P(WarningsTest, WarnsOfTheOneMistake) {
  Inspection r = Clean();
  GetParam().change(r);
  const std::vector<std::string> warnings = Warnings(r);
  const std::string expected = GetParam().warning;
  if (expected.empty()) {
    // The streamed text is evaluated only when the check fails, that is when there is a first
    // warning to show.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  } else {
    // ASSERT ends the test here on a wrong count, so warnings[0] below exists.
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(warnings[0].rfind("warning: ", 0), 0u);
    EXPECT_NE(warnings[0].find(expected), std::string::npos) << warnings[0];
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, WarningsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The mask and the missing Write would each give a warning after a successful load. With a load
// result of 1 both are passed over, and the verdict is the host's rejection alone.
TEST(Warnings, AFailedLoadsReplyIsNotJudged) {
  Inspection r = Clean();
  r.reply.eventMasks[0] = DVR_FLAG_FRAME;
  r.exports.Write = nullptr;
  r.loadResult = 1;
  r.rejection = host::RejectAfterLoad(r.fileName, r.loadResult, r.reply, false);
  EXPECT_TRUE(Warnings(r).empty()) << Warnings(r).front();
  EXPECT_EQ(VerifyFailures(r),
            std::vector<std::string>{
                "the host rejects the library: plugin cam.so load returned 1 error 0"});
}

// This stands outside the table because one change gives more than one warning: the ID itself is
// reported, and so is the log event sent from Load, which now has providerID 0.
TEST(Warnings, IdZeroIsTheReadRequestMarker) {
  Inspection r = Clean();
  SetId(r, 0);
  const std::vector<std::string> warnings = Warnings(r);
  const auto has = [&warnings](const char* part) {
    for (const std::string& w : warnings) {
      if (w.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("ID 0 marks a read request")) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(has("which makes it a read request")) << ::testing::PrintToString(warnings);
}

TEST(Warnings, EachMistakeIsSaidOnce) {
  Inspection r = Clean();
  // Five copies make six log events and seven events in all, each with the flag cleared below, yet
  // one warning is expected.
  for (int i = 0; i < 5; ++i) r.events.push_back(r.events[0]);
  for (SentEvent& e : r.events) e.nulWithinLen = false;
  EXPECT_EQ(Warnings(r).size(), 1u);
}

TEST(VerifyFailures, NameEveryEntryTheFlagsAskFor) {
  Inspection r = Clean();
  EXPECT_TRUE(VerifyFailures(r).empty());
  r.reply.servesReads = 1;
  r.exports.IOCTL = r.exports.Read = r.exports.Write = nullptr;
  r.workerReturned = false;
  // The whole vector is compared, so the order of the verdicts is part of what is checked, as is
  // the absence of others.
  EXPECT_EQ(VerifyFailures(r),
            (std::vector<std::string>{"wantsWorkerThread without IOCTL", "servesReads without Read",
                                      "acceptsWrites without Write",
                                      "IOCTL code 1 did not return after Close"}));
}

}  // namespace
}  // namespace plugininfo
