// LoadPlugins, OpenPlugins and StartAsyncReaders against real test plugins
// (through the real loader behind a spy) and against fake libraries that
// record the exact records the host fills.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tests/host/host_fixture.h"

namespace hosttest {
namespace {

using coretest::ExpectRecord;
using coretest::Zero;

namespace fs = std::filesystem;

using LoadPluginsTest = HostTest;

TEST_F(LoadPluginsTest, EmptyDirectoriesGiveAnEmptyTableAndNoLogLine) {
  EXPECT_FALSE(LoadPlugins(*core_));
  EXPECT_TRUE(core_->plugins.MainThread().empty());
  EXPECT_TRUE(core_->Lines().empty());
}

// Files are added out of order, so creation order plays no part. xKorvel.so comes first although
// it lies in the second directory and sorts last by name. Then come the files of the first
// directory in byte order, A.so (0x41) before a.so (0x61). 0.so is last because the directories
// are not merged: one common sort would put '0' (0x30) ahead of 'A'.
TEST_F(LoadPluginsTest, TableFollowsTheLoadOrderOverBothDirectories) {
  AddPlugin("b.so", "id 0x00010000\n");
  AddPlugin("A.so", "id 0x00020000\n");
  AddPlugin("a.so", "id 0x00030000\n");
  AddPlugin("0.so", "id 0x00040000\n", "protected-plugins");
  AddPlugin("xKorvel.so", "id 0x00050000\n", "protected-plugins");
  // Copies of a working library under names that must not be taken.
  AddPlugin("notes.txt", "id 0x00070000\n");
  AddPlugin("lib.so.2", "id 0x00090000\n");
  AddPlugin("X.SO", "id 0x000A0000\n");

  EXPECT_TRUE(LoadPlugins(*core_));

  EXPECT_EQ(TableNames(), (std::vector<std::string>{"xKorvel.so", "A.so", "a.so", "b.so", "0.so"}));
  // These copies have distinct IDs and would load if opened. A count of zero proves that the name
  // alone rules them out, before the loader sees the file.
  for (const char* ignored : {"notes.txt", "lib.so.2", "X.SO"}) {
    EXPECT_EQ(spy_.OpenCount(ignored), 0) << ignored;
  }
  // The only lines are the level-0 ones of the five loads.
  const auto lines = core_->Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "Core: Loaded plugin: xKorvel.so");
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[0].providerID, kCoreProviderID);
}

TEST_F(LoadPluginsTest, SymbolicLinkIsLoadedUnderItsOwnName) {
  // The library itself is loaded through its descriptor, which names the
  // resolved file: the test plugin reads its settings and journals as
  // real.so.
  const fs::path real = AddPlugin("real.so", "id 0x00020000\n", "elsewhere");
  fs::create_symlink(real, dir_ / "plugins" / "cam.so");

  LoadPlugins(*core_);

  // What the host keeps follows the link's name: the table shows cam.so, and the provider name
  // under ID 0x00020000 is cam.
  EXPECT_EQ(TableNames(), std::vector<std::string>{"cam.so"});
  EXPECT_EQ(core_->providerNames.Copy().at(0x00020000), "cam");
  EXPECT_EQ(Journal("real.so", "Load").size(), 1u);
  EXPECT_NE(core_->IndexOf(0, "Core: Loaded plugin: cam.so"), -1);
}

class MissingDirectory : public HostTest, public ::testing::WithParamInterface<const char*> {};

// Both directories are filled before one is removed, so the surviving plugin shows that the scan
// goes on whichever of the two is absent.
TEST_P(MissingDirectory, OnlyRemovesItsOwnFiles) {
  AddPlugin("p.so", "id 0x00010000\n", "plugins");
  AddPlugin("q.so", "id 0x00020000\n", "protected-plugins");
  const std::string missing = GetParam();
  fs::remove_all(dir_ / missing);

  LoadPlugins(*core_);

  EXPECT_EQ(TableNames(), std::vector<std::string>{missing == "plugins" ? "q.so" : "p.so"});
}

INSTANTIATE_TEST_SUITE_P(Either, MissingDirectory,
                         ::testing::Values("plugins", "protected-plugins"), [](const auto& info) {
                           return std::string(info.param) == "plugins" ? "Plugins" : "Protected";
                         });

// Two bad files share one name across the two directories. Each gets its own log line, but
// loadErrors is keyed by file name, so the second failure replaces the first and one entry
// remains.
TEST_F(LoadPluginsTest, BrokenLibraryLogsTheLoaderTextAndKeepsTheLaterOne) {
  WriteFile("plugins/Broken.so", "not a library\n");
  WriteFile("protected-plugins/Broken.so", "not a library either\n");
  AddPlugin("ok.so", "id 0x00010000\n");

  LoadPlugins(*core_);

  EXPECT_EQ(TableNames(), std::vector<std::string>{"ok.so"});
  std::vector<LogLine> failures;
  for (const auto& line : core_->Lines()) {
    if (line.text.rfind("Core: Failed to load plugin 'Broken.so': ", 0) == 0) {
      failures.push_back(line);
    }
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].level, 100);
  EXPECT_EQ(failures[1].level, 100);
  // The leading slash matters: the other path contains -plugins/Broken.so, which this pattern does
  // not match, so the check tells the two directories apart and fixes their order.
  EXPECT_NE(failures[0].text.find("/plugins/Broken.so"), std::string::npos);
  EXPECT_NE(failures[1].text.find("/protected-plugins/Broken.so"), std::string::npos);
  ASSERT_EQ(core_->loadErrors.size(), 1u);
  ASSERT_EQ(core_->loadErrors.count("Broken.so"), 1u);
  EXPECT_EQ("Core: Failed to load plugin 'Broken.so': " + core_->loadErrors.at("Broken.so"),
            failures[1].text);
  EXPECT_EQ(core_->IndexOf(0, "Core: Loaded plugin: Broken.so"), -1);
}

// One library that is rejected after it opened: the lines logged, the
// library closed without Unload, and no worker thread although it asks.
struct Rejection {
  const char* label;
  const char* variant;
  const char* settings;
  int level;
  const char* message;
};

class RejectedLibrary : public HostTest, public ::testing::WithParamInterface<Rejection> {};

TEST_P(RejectedLibrary, IsLoggedAndClosedWithoutUnload) {
  const Rejection& c = GetParam();
  // first.so owns 0x00120000, the ID that the DuplicateID case collides with. z.so sorts after
  // r.so, so its place in the table shows that loading goes on past a refusal.
  AddPlugin("first.so", "id 0x00120000\n");
  AddPlugin("r.so", std::string(c.settings) + "worker 1\n", "plugins", c.variant);
  AddPlugin("z.so", "id 0x00130000\n");

  LoadPlugins(*core_);

  EXPECT_EQ(TableNames(), (std::vector<std::string>{"first.so", "z.so"}));
  // The Loaded line means only that the library could be opened. It comes before the checks on the
  // Load entry, its result and the ID, so it also appears for a plugin that is then refused.
  const int loaded = core_->IndexOf(0, "Core: Loaded plugin: r.so");
  const int rejected = core_->IndexOf(c.level, c.message);
  ASSERT_GE(loaded, 0);
  ASSERT_GT(rejected, loaded);
  EXPECT_EQ(spy_.ClosedCount("r.so"), 1);
  // Unload is not called even where Load itself succeeded, as with a duplicate ID. A worker enters
  // the plugin through IOCTL, so the empty IOCTL journal shows that no thread was started for a
  // plugin that failed the checks.
  EXPECT_TRUE(Journal("r.so", "Unload").empty());
  EXPECT_TRUE(Journal("r.so", "IOCTL").empty());
  // loadErrors is for files the loader could not open; these later refusals leave it alone.
  EXPECT_EQ(core_->loadErrors.count("r.so"), 0u);
}

// An error set by Load refuses the plugin even if Load returned 0, and the core's own 0x80000000
// counts as taken. The level index is taken from above the low 16 bits: 0x01000000 gives 0x100 and
// 0x0A010000 gives 0xA01, both beyond 255, so these IDs are refused rather than used as an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedLibrary,
    ::testing::Values(Rejection{"MissingLoad", "testplugin_noload", "", 100,
                                "Core: Failed to load plugin: r.so (missing symbol)"},
                      Rejection{"LoadFails", "testplugin", "id 0x00200000\nload_result 3\n", 100,
                                "plugin r.so load returned 3 error 0"},
                      Rejection{"LoadSetsError", "testplugin", "id 0x00200000\nload_error 5\n", 100,
                                "plugin r.so load returned 0 error 5"},
                      Rejection{"DuplicateID", "testplugin", "id 0x00120000\n", 50,
                                "plugin r.so ID 0x00120000 already loaded"},
                      Rejection{"CoreID", "testplugin", "id 0x80000000\n", 50,
                                "plugin r.so ID 0x80000000 already loaded"},
                      Rejection{"IdBit24", "testplugin", "id 0x01000000\n", 100,
                                "plugin r.so ID 0x01000000 exceeds the log level array size, set "
                                "LogLevelArraySize to 0xfff"},
                      Rejection{"IdIndexAbove255", "testplugin", "id 0x0A010000\n", 100,
                                "plugin r.so ID 0x0A010000 exceeds the log level array size, set "
                                "LogLevelArraySize to 0xfff"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LoadPluginsTest, HighBitsAndLowBitsOfTheIdAreNotTested) {
  AddPlugin("a.so", "id 0x10000000\n");  // level index 0, the core's own
  AddPlugin("b.so", "id 0x00120001\n");
  AddPlugin("c.so", "id 0x00120002\n");  // shares b's level index

  // Duplicates are found by the whole ID, not by the level index: b and c both have index 0x12 and
  // both stay. Bit 28 of a's ID falls outside the index, so 0x10000000 passes where 0x01000000 is
  // refused.
  LoadPlugins(*core_);

  EXPECT_EQ(TableNames(), (std::vector<std::string>{"a.so", "b.so", "c.so"}));
}

struct PlacementCase {
  const char* label;
  std::vector<std::pair<std::string, uint32_t>> files;  // name, ID, in load order
  std::vector<std::string> table;
};

class PlacedFirst : public HostTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacedFirst, Id60000StandsFirstInTheTable) {
  for (const auto& [name, id] : GetParam().files) {
    // Each plugin's worker stays inside it, so the table is rearranged while
    // their thread objects are joinable.
    AddPlugin(name, "id " + std::to_string(id) + "\nworker 1\nworker wait_close\n");
  }
  // Assigning over a joinable std::thread calls std::terminate, so the rearranging must move live
  // threads without overwriting one.
  LoadPlugins(*core_);
  EXPECT_EQ(TableNames(), GetParam().table);
}

// The plugin moves to the front and the others keep their order: A, C, D becomes D, A, C, where a
// plain swap would give D, C, A. When two plugins claim the ID, the second falls to the duplicate
// check and only the first is moved.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacedFirst,
    ::testing::Values(
        PlacementCase{"Middle",
                      {{"A.so", 0x00010000}, {"B.so", 0x00060000}, {"C.so", 0x00030000}},
                      {"B.so", "A.so", "C.so"}},
        PlacementCase{"Last",
                      {{"A.so", 0x00010000}, {"C.so", 0x00030000}, {"D.so", 0x00060000}},
                      {"D.so", "A.so", "C.so"}},
        PlacementCase{"AlreadyFirst",
                      {{"B.so", 0x00060000}, {"a.so", 0x00010000}, {"c.so", 0x00030000}},
                      {"B.so", "a.so", "c.so"}},
        PlacementCase{"SecondOneRejected",
                      {{"A.so", 0x00010000}, {"B.so", 0x00060000}, {"C.so", 0x00060000}},
                      {"B.so", "A.so"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The default log level of a Load reply against what the tables held.
struct LevelCase {
  const char* label;
  uint32_t id;
  int8_t presetThreshold;  // logLevels[index] before loading (-1 unset)
  int8_t presetDefault;    // defaultLogLevels[index] before loading
  int32_t replied;         // defaultLogLevel of the reply
  int8_t expectedThreshold;
  int8_t expectedDefault;
};

class DefaultLogLevel : public HostTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(DefaultLogLevel, IsRecordedOnlyWithinRangeAndNeverOverridesASetThreshold) {
  const LevelCase& c = GetParam();
  const uint32_t index = DVR_LEVEL_INDEX(c.id);
  // 0x00FF0000 gives index 255, which has no entry, so the presets and the direct checks are
  // skipped for it; touching the arrays there would go out of bounds. The -1 values expected in
  // that case are not read.
  if (index < DVR_LEVEL_TABLE_SIZE) {
    core_->logLevels[index].store(c.presetThreshold);
    core_->defaultLogLevels[index].store(c.presetDefault);
  }
  // The snapshot is taken after the presets are stored and leaves out the plugin's own index. For
  // index 255 nothing is left out, so the comparison covers both tables in full and would catch a
  // write to a wrong slot.
  std::vector<int8_t> before;
  for (size_t i = 0; i < DVR_LEVEL_TABLE_SIZE; ++i) {
    if (i != index) before.push_back(core_->logLevels[i].load());
    if (i != index) before.push_back(core_->defaultLogLevels[i].load());
  }
  AddPlugin("p.so", "id " + std::to_string(c.id) + "\ndefault_log_level " +
                        std::to_string(c.replied) + "\n");

  LoadPlugins(*core_);

  ASSERT_EQ(TableNames(), std::vector<std::string>{"p.so"});
  if (index < DVR_LEVEL_TABLE_SIZE) {
    EXPECT_EQ(core_->logLevels[index].load(), c.expectedThreshold);
    EXPECT_EQ(core_->defaultLogLevels[index].load(), c.expectedDefault);
  }
  std::vector<int8_t> after;
  for (size_t i = 0; i < DVR_LEVEL_TABLE_SIZE; ++i) {
    if (i != index) after.push_back(core_->logLevels[i].load());
    if (i != index) after.push_back(core_->defaultLogLevels[i].load());
  }
  EXPECT_EQ(after, before) << "entries of other indexes changed";
}

// A threshold changes only if it was unset (-1): with a preset of 60, a reply of 40 gives
// threshold 60 and default 40, while with -1 both become 40. Replies of 0, 101 and -2 change
// nothing. A reply of -1 is within range and wipes the old default of 30, but the threshold of 60
// stays. 0x0020ABCD lands on index 0x20, just like 0x00200000.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultLogLevel,
    ::testing::Values(LevelCase{"ConfiguredThresholdKept", 0x00200000, 60, -1, 40, 60, 40},
                      LevelCase{"UnsetThresholdTakesIt", 0x00200000, -1, -1, 40, 40, 40},
                      LevelCase{"HundredAccepted", 0x00200000, -1, -1, 100, 100, 100},
                      LevelCase{"ZeroMeansNone", 0x00200000, -1, 30, 0, -1, 30},
                      LevelCase{"AboveHundredIgnored", 0x00200000, -1, 30, 101, -1, 30},
                      LevelCase{"BelowMinusOneIgnored", 0x00200000, -1, 30, -2, -1, 30},
                      LevelCase{"MinusOneClearsTheDefault", 0x00200000, 60, 30, -1, 60, -1},
                      LevelCase{"LowBitsIgnored", 0x0020ABCD, -1, -1, 70, 70, 70},
                      LevelCase{"Index254", 0x00FE0000, -1, -1, 40, 40, 40},
                      LevelCase{"Index255HasNoEntry", 0x00FF0000, -1, -1, 40, -1, -1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LoadPluginsTest, ProviderNameIsTheLowerCaseNameWithoutTheLastExtension) {
  AddPlugin("Video.Plugin.so", "id 0x00010000\n");
  AddPlugin("LogPI.so", "id 0x00020000\n");
  AddPlugin("MiXeD_9-Z.so", "id 0x00030000\n");

  LoadPlugins(*core_);

  // Comparing the whole map also proves that the core's own name is present and that no further
  // entry was made.
  EXPECT_EQ(core_->providerNames.Copy(),
            (std::map<uint32_t, std::string>{{0x00010000, "video.plugin"},
                                             {0x00020000, "logpi"},
                                             {0x00030000, "mixed_9-z"},
                                             {kCoreProviderID, "core"}}));
}

// The table insists only on Load. A missing Open is noted in openCode, missing Close and Unload
// are logged at level 0 as -100, and the library is still closed once. PluginInfo is stricter and
// refuses the same build.
TEST_F(LoadPluginsTest, LoadOnlyLibraryIsAcceptedAndCountsMissingStepsAsMinus100) {
  AddPlugin("l.so", "id 0x00010000\n", "plugins", "testplugin_loadonly");

  LoadPlugins(*core_);
  OpenPlugins(*core_);
  ASSERT_EQ(TableNames(), std::vector<std::string>{"l.so"});
  EXPECT_EQ(core_->plugins.MainThread()[0].openCode, DVR_ENTRY_MISSING);
  ShutDown();

  EXPECT_GE(core_->IndexOf(0, "plugin l.so close returned -100 error 0"), 0);
  EXPECT_GE(core_->IndexOf(0, "plugin l.so unload returned -100 error 0"), 0);
  EXPECT_EQ(spy_.ClosedCount("l.so"), 1);
}

TEST_F(LoadPluginsTest, OpenRunsInTableOrderAndKeepsAFailingPlugin) {
  AddPlugin("a.so", "id 0x00010000\nopen_result 7\n");
  AddPlugin("b.so", "id 0x00060000\n");

  LoadPlugins(*core_);
  OpenPlugins(*core_);

  EXPECT_EQ(TableNames(), (std::vector<std::string>{"b.so", "a.so"}));
  EXPECT_EQ(core_->plugins.MainThread()[0].openCode, 0);
  EXPECT_EQ(core_->plugins.MainThread()[1].openCode, 7);
  const int openB = JournalIndex("b.so Open size=20 mode=0");
  ASSERT_GE(openB, 0);
  EXPECT_GT(JournalIndex("a.so Open size=20 mode=0"), openB);
}

// A failed Open does not keep the reader from starting: r.so returns 7 and still gets its thread.
// Workers are started during LoadPlugins, readers by StartAsyncReaders, so w.so has its worker
// without a reader.
TEST_F(LoadPluginsTest, ReaderThreadsStartOnlyForPluginsThatServeReads) {
  AddPlugin("r.so", "id 0x00010000\nreads 1\nopen_result 7\n");
  AddPlugin("w.so", "id 0x00020000\nworker 1\n");

  LoadPlugins(*core_);
  OpenPlugins(*core_);
  StartAsyncReaders(*core_);

  ASSERT_EQ(TableNames(), (std::vector<std::string>{"r.so", "w.so"}));
  EXPECT_TRUE(core_->plugins.MainThread()[0].reader.joinable());
  EXPECT_FALSE(core_->plugins.MainThread()[0].worker.joinable());
  EXPECT_FALSE(core_->plugins.MainThread()[1].reader.joinable());
  EXPECT_TRUE(core_->plugins.MainThread()[1].worker.joinable());
  ShutDown();  // joins both
  EXPECT_EQ(Journal("r.so", "ReadDone").size(), 1u);
  EXPECT_EQ(Journal("w.so", "WorkerDone").size(), 1u);
  EXPECT_TRUE(Journal("w.so", "Read").empty());
}

// Load and open times go through Now and are truncated toward zero.
struct TimingCase {
  const char* label;
  int64_t stepNs;  // each reading of the clock advances by this much
  int64_t expectedMs;
};

class LoadAndOpenTimes : public HostTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(LoadAndOpenTimes, AreMeasuredThroughNowInWholeMilliseconds) {
  // Each reading moves the clock by one step, so an elapsed time equals one step only if the clock
  // is read once before and once after the call. A further reading in between would turn the 5 ms
  // case into 10 ms.
  core_->clock = [now = int64_t{1'000'000'000'000}, step = GetParam().stepNs]() mutable {
    return now += step;
  };
  AddPlugin("a.so", "id 0x00010000\n");

  LoadPlugins(*core_);
  OpenPlugins(*core_);

  ASSERT_EQ(core_->plugins.MainThread().size(), 1u);
  EXPECT_EQ(core_->plugins.MainThread()[0].loadTimeMs, GetParam().expectedMs);
  EXPECT_EQ(core_->plugins.MainThread()[0].openTimeMs, GetParam().expectedMs);
}

// 2,999,999 ns gives 2 ms, not 3. A clock running backwards by 1,999,999 ns gives -1, as C++
// integer division drops the fraction toward zero; rounding down would give -2.
INSTANTIATE_TEST_SUITE_P(Cases, LoadAndOpenTimes,
                         ::testing::Values(TimingCase{"JustUnder3ms", 2'999'999, 2},
                                           TimingCase{"Exactly5ms", 5'000'000, 5},
                                           TimingCase{"BackwardsTruncatesTowardZero", -1'999'999,
                                                      -1}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the records the host fills, byte for byte ----------------------------

// Checks `bytes` against `expected`, built from zero with the named fields.
TEST_F(LoadPluginsTest, FillsEveryRecordOfATablePluginExactly) {
  AddFake("f.so", {"Load", "Unload", "Open", "Close", "Read", "IOCTL"});
  Fakes().reply.ID = 0x00010000;
  Fakes().reply.wantsWorkerThread = 1;
  Fakes().reply.servesReads = 1;

  LoadPlugins(*core_);
  OpenPlugins(*core_);
  StartAsyncReaders(*core_);
  // Shutting down before looking at the records joins the worker and the reader, so their calls
  // are complete when they are counted. It also produces the Close and Unload records.
  ShutDown();

  auto loadIn = Zero<_LoadParmsIn>();
  loadIn.size = sizeof loadIn;
  loadIn.version = 4;
  loadIn.core = core_.get();
  loadIn.eventCallback = CoreEventForwarder;
  // The out record is captured as the host hands it over, before the reply is written into it:
  // size and version are set and the rest is zero, with no trace of ID 0x00010000.
  auto loadOut = Zero<_LoadParmsOut>();
  loadOut.size = 68;
  loadOut.version = 2;
  ASSERT_EQ(Fakes().Calls("Load").size(), 1u);
  ExpectRecord(Fakes().Calls("Load")[0].in, loadIn, "Load in");
  ExpectRecord(Fakes().Calls("Load")[0].out, loadOut, "Load out");

  auto openIn = Zero<_OpenParmsIn>();
  openIn.size = 20;
  openIn.version = 1;
  auto openOut = Zero<_OpenParmsOut>();
  openOut.size = 16;
  openOut.version = 1;
  ASSERT_EQ(Fakes().Calls("Open").size(), 1u);
  ExpectRecord(Fakes().Calls("Open")[0].in, openIn, "Open in");
  ExpectRecord(Fakes().Calls("Open")[0].out, openOut, "Open out");

  auto ioctlIn = Zero<_IoctlParmsIn>();
  ioctlIn.size = sizeof ioctlIn;
  ioctlIn.version = 1;
  ioctlIn.code = 1;
  ioctlIn.blockSize = 8;
  ioctlIn.blockVersion = 1;
  auto ioctlOut = Zero<_IoctlParmsOut>();
  ioctlOut.size = 28;
  ioctlOut.version = 1;
  ioctlOut.code = 1;
  ioctlOut.resultSize = 8;
  ioctlOut.resultVersion = 1;
  ASSERT_EQ(Fakes().Calls("IOCTL").size(), 1u);
  ExpectRecord(Fakes().Calls("IOCTL")[0].in, ioctlIn, "worker IOCTL in");
  ExpectRecord(Fakes().Calls("IOCTL")[0].out, ioctlOut, "worker IOCTL out");

  auto readIn = Zero<_ReadParmsIn>();
  readIn.size = sizeof readIn;
  readIn.version = 1;
  readIn.onThread = 1;
  auto readOut = Zero<_ReadParmsOut>();
  readOut.size = 20;
  readOut.version = 1;
  ASSERT_EQ(Fakes().Calls("Read").size(), 1u);
  ExpectRecord(Fakes().Calls("Read")[0].in, readIn, "reader Read in");
  ExpectRecord(Fakes().Calls("Read")[0].out, readOut, "reader Read out");

  const _CloseParmsIn closeIn{12, 1, 0};
  const _CloseParmsOut closeOut{12, 1, 0};
  ASSERT_EQ(Fakes().Calls("Close").size(), 1u);
  ExpectRecord(Fakes().Calls("Close")[0].in, closeIn, "Close in");
  ExpectRecord(Fakes().Calls("Close")[0].out, closeOut, "Close out");

  const _UnloadParmsIn unloadIn{8, 1};
  const _UnloadParmsOut unloadOut{12, 1, 0};
  ASSERT_EQ(Fakes().Calls("Unload").size(), 1u);
  ExpectRecord(Fakes().Calls("Unload")[0].in, unloadIn, "Unload in");
  ExpectRecord(Fakes().Calls("Unload")[0].out, unloadOut, "Unload out");
}

// Threads are started on what the Load reply asks for, even if IOCTL or Read is not exported; such
// a thread has nothing to call and returns. A finished thread stays joinable until it is joined,
// so the checks do not race with its end, and ShutDown still has to join it.
TEST_F(LoadPluginsTest, MissingWorkerAndReaderEntriesGiveThreadsThatEndAtOnce) {
  AddFake("f.so", {"Load"});
  Fakes().reply.ID = 0x00010000;
  Fakes().reply.wantsWorkerThread = 1;
  Fakes().reply.servesReads = 1;

  LoadPlugins(*core_);
  OpenPlugins(*core_);
  StartAsyncReaders(*core_);

  ASSERT_EQ(core_->plugins.MainThread().size(), 1u);
  EXPECT_TRUE(core_->plugins.MainThread()[0].worker.joinable());
  EXPECT_TRUE(core_->plugins.MainThread()[0].reader.joinable());
  ShutDown();
  EXPECT_TRUE(core_->plugins.MainThread().empty());
}

}  // namespace
}  // namespace hosttest
