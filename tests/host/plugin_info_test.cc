// PluginInfo: the single-library load, Open, Log, Close and Unload of a
// library loaded outside the table.
#include <gtest/gtest.h>

#include <cstring>

#include "host/plugin_calls.h"
#include "tests/host/host_fixture.h"

namespace hosttest {
namespace {

using coretest::ExpectRecord;
using coretest::Zero;

using PluginInfoTest = HostTest;

TEST_F(PluginInfoTest, DrivesALibraryThroughLoadOpenLogCloseAndUnload) {
  const auto path = AddPlugin("LogPI.so", "id 0x00110000\n");
  core_->clock = [now = int64_t{0}]() mutable { return now += 4'500'000; };

  // The constructor opens the library and calls Load at once, with a null core, so loadCode,
  // loadTimeMs and loadOut are valid straight after it. The clock steps 4.5 ms per reading, and
  // the time is cut to 4.
  PluginInfo side(path.string(), stubEventCallback, HostClock());
  ASSERT_NE(side.handle, nullptr);
  EXPECT_EQ(side.fileName, "LogPI.so");
  EXPECT_EQ(side.loadCode, 0);
  EXPECT_EQ(side.loadTimeMs, 4);
  EXPECT_EQ(side.loadOut.ID, 0x00110000u);
  EXPECT_EQ(
      Journal("LogPI.so", "Load"),
      std::vector<std::string>{"LogPI.so Load size=" + std::to_string(sizeof(_LoadParmsIn)) +
                               " version=4 core=null outsize=68 outversion=2 outzero=1 loads=1"});
  EXPECT_EQ(side.entries.Open, nullptr);  // looked up only by Open
  // Neither this call nor the one after Close may reach the library: the journal later shows only
  // the single line logged between Open and Close.
  side.Log(100, "before open");           // Write not known yet

  const auto opened = side.Open(1);
  EXPECT_EQ(opened.result, 0);
  EXPECT_EQ(opened.out.size, 16u);
  EXPECT_EQ(side.openTimeMs, 4);
  EXPECT_EQ(side.Open(1).result, DVR_ENTRY_MISSING);  // already open: no second call
  EXPECT_EQ(Journal("LogPI.so", "Open"), std::vector<std::string>{"LogPI.so Open size=20 mode=1"});

  side.Log(100, "Plugins unloaded");
  EXPECT_EQ(
      Journal("LogPI.so", "Write"),
      std::vector<std::string>{"LogPI.so Write size=" + std::to_string(sizeof(_WriteParmsIn)) +
                               " len=16 provider=0x80000000 type=0x40 flags=0x2 level=100 "
                               "key=0 req=0 text=Plugins_unloaded"});

  EXPECT_EQ(side.Close().result, 0);
  side.Log(100, "after close");  // Write forgotten
  EXPECT_EQ(Journal("LogPI.so", "Write").size(), 1u);
  // Close forgets its entry point, so a repeat reports DVR_ENTRY_MISSING and the library sees one
  // Close only.
  EXPECT_EQ(side.Close().result, DVR_ENTRY_MISSING);
  EXPECT_EQ(Journal("LogPI.so", "Close").size(), 1u);

  EXPECT_EQ(side.Unload().result, 0);
  EXPECT_EQ(side.handle, nullptr);
  EXPECT_EQ(Journal("LogPI.so", "Unload").size(), 1u);
  EXPECT_EQ(spy_.ClosedCount("LogPI.so"), 1);
}

struct LoadFailure {
  const char* label;
  const char* variant;  // nullptr: no file; "text": not a library
  const char* settings;
  int loadCode;
  bool handleKept;
  bool loadCalled;
  int closes;
};

class PluginInfoLoadFailure : public HostTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(PluginInfoLoadFailure, LeavesNoEntryPointsAndClosesUnlessId470000) {
  const LoadFailure& c = GetParam();
  const auto path = dir_ / "plugins" / "LogPI.so";
  if (c.variant != nullptr && std::string(c.variant) == "text") {
    WriteFile("plugins/LogPI.so", "text\n");
  } else if (c.variant != nullptr) {
    AddPlugin("LogPI.so", c.settings, "plugins", c.variant);
  }

  PluginInfo side(path.string(), stubEventCallback, HostClock());

  EXPECT_EQ(side.loadCode, c.loadCode);
  EXPECT_EQ(side.handle != nullptr, c.handleKept);
  // Entry points are cleared after each of these failures, even where the handle is kept, so no
  // later call can go through an address in a closed library.
  for (DvrEntryPoint entry :
       {side.entries.Load, side.entries.Unload, side.entries.Open, side.entries.Close,
        side.entries.Write, side.entries.Seek, side.entries.IOCTL, side.entries.Read}) {
    EXPECT_EQ(entry, nullptr);
  }
  EXPECT_EQ(Journal("LogPI.so", "Load").size(), c.loadCalled ? 1u : 0u);
  EXPECT_TRUE(Journal("LogPI.so", "Unload").empty());
  EXPECT_EQ(spy_.ClosedCount("LogPI.so"), c.closes);
  // The object reports these failures through its own fields and logs nothing in the core.
  EXPECT_TRUE(core_->Lines().empty());
}

// loadCode does not prove success by itself: LoadSetsError leaves it at 0, since Load returned 0
// and only the error was set, yet the library is closed and the handle is null. A file the loader
// cannot open gives 100. OnlyLoad is refused here although the table accepts the same build. ID
// 0x00470000 is the exception that stays open after a failed Load.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginInfoLoadFailure,
    ::testing::Values(
        LoadFailure{"MissingFile", nullptr, "", 100, false, false, 0},
        LoadFailure{"NotALibrary", "text", "", 100, false, false, 0},
        LoadFailure{"OnlyLoad", "testplugin_loadonly", "", DVR_ENTRY_REQUIRED_MISSING, false, false,
                    1},
        LoadFailure{"NoLoad", "testplugin_noload", "", DVR_ENTRY_REQUIRED_MISSING, false, false, 1},
        LoadFailure{"LoadFails", "testplugin", "load_result 3\n", 3, false, true, 1},
        LoadFailure{"LoadSetsError", "testplugin", "load_error 5\n", 0, false, true, 1},
        LoadFailure{"FailsWithId470000", "testplugin", "id 0x00470000\nload_result 2\n", 2, true,
                    true, 0}),
    [](const auto& info) { return std::string(info.param.label); });

struct OpenCase {
  const char* label;
  std::set<std::string> entries;
};

class PluginInfoOpen : public HostTest, public ::testing::WithParamInterface<OpenCase> {};

// Open looks for both entry points before it calls the library, so one that exports Open without
// Close never has Open called and is not left open with no way to close it. The Write that was
// found is kept, which is why Log still works after the refusal.
TEST_P(PluginInfoOpen, NeedsBothOpenAndCloseAndKeepsWhatItFound) {
  const auto path = AddFake("side.so", GetParam().entries);
  PluginInfo side(path.string(), stubEventCallback, HostClock());
  ASSERT_EQ(side.loadCode, 0);

  EXPECT_EQ(side.Open(1).result, DVR_ENTRY_REQUIRED_MISSING);
  EXPECT_TRUE(Fakes().Calls("Open").empty());
  // Write was found and stays known.
  side.Log(25, "still written");
  EXPECT_EQ(Fakes().Written(), std::vector<std::string>{"still written"});
}

// Load, Unload, IOCTL and Read are present in both cases, so the constructor succeeds and the
// refusal can come only from Open.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginInfoOpen,
    ::testing::Values(OpenCase{"NoClose", {"Load", "Unload", "IOCTL", "Read", "Open", "Write"}},
                      OpenCase{"NoOpen", {"Load", "Unload", "IOCTL", "Read", "Close", "Write"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PluginInfoTest, FillsEveryRecordExactly) {
  const auto path =
      AddFake("side.so", {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"});
  PluginInfo side(path.string(), stubEventCallback, HostClock());
  side.Open(1);
  side.Close();
  side.Unload();

  // core is left at zero: a library loaded outside the table gets no core pointer, unlike the
  // record that LoadPlugins fills.
  auto loadIn = Zero<_LoadParmsIn>();
  loadIn.size = sizeof loadIn;
  loadIn.version = 4;
  loadIn.eventCallback = stubEventCallback;
  auto loadOut = Zero<_LoadParmsOut>();
  loadOut.size = 68;
  loadOut.version = 2;
  ASSERT_EQ(Fakes().Calls("Load").size(), 1u);
  ExpectRecord(Fakes().Calls("Load")[0].in, loadIn, "Load in");
  ExpectRecord(Fakes().Calls("Load")[0].out, loadOut, "Load out");

  auto openIn = Zero<_OpenParmsIn>();
  openIn.size = 20;
  openIn.version = 1;
  // The mode is the argument given to Open; OpenPlugins passes 0.
  openIn.mode = 1;
  const _OpenParmsOut openOut{16, 1, 0, 0};
  ASSERT_EQ(Fakes().Calls("Open").size(), 1u);
  ExpectRecord(Fakes().Calls("Open")[0].in, openIn, "Open in");
  ExpectRecord(Fakes().Calls("Open")[0].out, openOut, "Open out");

  ASSERT_EQ(Fakes().Calls("Close").size(), 1u);
  ExpectRecord(Fakes().Calls("Close")[0].in, _CloseParmsIn{12, 1, 0}, "Close in");
  ExpectRecord(Fakes().Calls("Close")[0].out, _CloseParmsOut{12, 1, 0}, "Close out");
  ASSERT_EQ(Fakes().Calls("Unload").size(), 1u);
  ExpectRecord(Fakes().Calls("Unload")[0].in, _UnloadParmsIn{8, 1}, "Unload in");
  ExpectRecord(Fakes().Calls("Unload")[0].out, _UnloadParmsOut{12, 1, 0}, "Unload out");
  EXPECT_EQ(spy_.ClosedCount("side.so"), 1);
}

TEST_F(PluginInfoTest, UnloadJoinsItsThreadsFirst) {
  const auto path = AddPlugin("t.so", "id 0x00010000\nworker wait_close\nreader wait_close\n");
  PluginInfo plugin(path.string(), stubEventCallback, HostClock());
  ASSERT_EQ(plugin.loadCode, 0);
  // Both threads are started by hand and stay inside the library until Close. Unload has to join
  // them before the library is closed, as a thread running code that is no longer mapped would
  // crash the process.
  plugin.ProvideWorkerThread();
  plugin.StartAsyncReader();
  plugin.Open(0);
  plugin.Close();  // lets both threads return

  plugin.Unload();

  EXPECT_FALSE(plugin.worker.joinable());
  EXPECT_FALSE(plugin.reader.joinable());
  const int unload = JournalIndex("t.so Unload");
  // These guards keep a missing journal line, reported as a negative index, from passing the order
  // checks below.
  ASSERT_GE(unload, 0);
  ASSERT_GE(JournalIndex("t.so WorkerDone"), 0);
  ASSERT_GE(JournalIndex("t.so ReadDone"), 0);
  EXPECT_LT(JournalIndex("t.so WorkerDone"), unload);
  EXPECT_LT(JournalIndex("t.so ReadDone"), unload);
}

// A library of the table that is still loaded when the same file is loaded
// outside the table: the second load is a separate instance with its own
// globals, and the table's instance never sees its calls.
TEST_F(PluginInfoTest, FileStillLoadedGivesAPrivateInstance) {
  const auto path = AddPlugin("LogPI.so", "id 0x00110000\n");
  // Opening the same file twice with dlopen normally yields one instance with shared globals.
  // Calling Load on this handle first makes sharing visible: the second Load would then journal
  // loads=2 instead of loads=1.
  void* table = Loader().open(path.c_str());
  ASSERT_NE(table, nullptr);
  auto tableLoad = host::Symbol(table, "Load");
  auto tableUnload = host::Symbol(table, "Unload");
  auto in = _LoadParmsIn{sizeof(_LoadParmsIn), 4, nullptr, stubEventCallback, {0, 0}};
  _LoadParmsOut out{};
  out.size = sizeof out;
  out.version = 2;
  ASSERT_EQ(tableLoad(&in, &out), 0);

  {
    PluginInfo side(path.string(), stubEventCallback, HostClock());
    ASSERT_NE(side.handle, nullptr);
    EXPECT_NE(side.handle, table);
    EXPECT_EQ(side.fileName, "LogPI.so");
    EXPECT_EQ(side.loadCode, 0);
    EXPECT_EQ(spy_.PrivateOpenCount("LogPI.so"), 1);
    // Different addresses for Load show two separate mappings, not merely two handles.
    EXPECT_NE(side.entries.Load, tableLoad);

    // The table's instance is unloaded first, as in the shutdown; the side
    // instance is still written to, opened and closed after that.
    _UnloadParmsIn unloadIn{sizeof(_UnloadParmsIn), 1};
    _UnloadParmsOut unloadOut{sizeof(_UnloadParmsOut), 1, 0};
    // From here on, a call that reached the table's instance would be journalled as AfterUnload.
    // That list staying empty proves that Open, Write and Close went to the side instance.
    tableUnload(&unloadIn, &unloadOut);
    side.Open(1);
    side.Log(100, "Plugins unloaded");
    side.Close();
    side.Unload();
    EXPECT_EQ(side.handle, nullptr);
  }
  EXPECT_EQ(Journal("LogPI.so", "Load"),
            (std::vector<std::string>{
                "LogPI.so Load size=" + std::to_string(sizeof(_LoadParmsIn)) +
                    " version=4 core=null outsize=68 outversion=2 outzero=1 loads=1",
                "LogPI.so Load size=" + std::to_string(sizeof(_LoadParmsIn)) +
                    " version=4 core=null outsize=68 outversion=2 outzero=1 loads=1"}));
  EXPECT_TRUE(Journal("LogPI.so", "AfterUnload").empty());
  EXPECT_EQ(Journal("LogPI.so", "Write").size(), 1u);
  EXPECT_EQ(spy_.ClosedCount("LogPI.so"), 1);  // the side instance; the table's is still open
  // The test opened this handle itself, so it has to close it; side closed only its own.
  Loader().close(table);
  EXPECT_TRUE(core_->Lines().empty());
}

TEST_F(PluginInfoTest, NoPrivateInstanceIsLikeNoLibraryWithAWarning) {
  const auto path = AddPlugin("LogPI.so", "id 0x00110000\n");
  void* table = Loader().open(path.c_str());
  ASSERT_NE(table, nullptr);
  // With the file still open and private loading refused, sharing the table's instance would be
  // the only way left. The constructor must not take it and gives up with 100, the same code as
  // for a missing file.
  spy_.FailPrivateLoads();

  PluginInfo side(path.string(), stubEventCallback, HostClock());

  EXPECT_EQ(side.handle, nullptr);
  EXPECT_EQ(side.loadCode, 100);
  EXPECT_EQ(side.entries.Load, nullptr);
  EXPECT_EQ(side.Open(1).result, DVR_ENTRY_REQUIRED_MISSING);
  side.Log(100, "Plugins unloaded");
  EXPECT_TRUE(Journal("LogPI.so", "Load").empty());
  EXPECT_TRUE(Journal("LogPI.so", "Write").empty());
  // Unlike the other load failures, this one leaves a level-50 line in the core log, ending with
  // the loader's reason.
  const auto lines = core_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 50);
  EXPECT_EQ(lines[0].text,
            "LogPI.so is still loaded and no private instance of it could be loaded: refused by "
            "the test");
  Loader().close(table);
}

TEST(StubEventCallback, AnswersEveryEventWithResultZero) {
  _EventParmsIn event{};
  event.eventType = DVR_EVENT_VIDEO;
  // The result starts at 7, so the 0 checked below can only have been written by the callback.
  _EventParmsOut out{sizeof out, 1, 7};
  EXPECT_EQ(stubEventCallback(&event, &out), 0);
  EXPECT_EQ(out.result, 0);
}

}  // namespace
}  // namespace hosttest
