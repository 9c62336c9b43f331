// The configuration as the core process keeps it: core.xml written at the
// start with the parent's identity and the plugins, read at the next start,
// changed by an update that a plugin sends, and still whole after a burst of
// updates that the teardown has to finish; core.xml as a symbolic link to a
// file elsewhere, and what is planted where its companion goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/config/plugin_entries.h"
#include "tests/config/preload.h"
#include "tests/support/core_process.h"

namespace coretest {
namespace {

TEST(ConfigurationProcess, CoreXmlCarriesTheParentAndTheLevelsAcrossRuns) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\ndefault_log_level 40\n");
  // A level set by core.xml wins over the one the plugin declares.
  core.WriteFile("core.xml",
                 "<?xml ?><Ovix Delta=\"0\"><Modules><Module><Plugin ID=\"262144\" "
                 "LogLevel=\"60\"/></Module></Modules></Ovix>");
  core.Start({.parent = true});
  ASSERT_TRUE(core.Identify({"A", "B"}));
  ASSERT_TRUE(core.WaitUntil(
      [&] { return core.ReadFile("core.xml").find("<Library") != std::string::npos; }));
  ASSERT_TRUE(core.SendToCore(Packet(0, 8, "")));
  ASSERT_EQ(core.Wait(), 0);
  const std::string file = core.ReadFile("core.xml");
  EXPECT_NE(file.find("<Library Name=\"rovazer\" Filename=\"A\" Version=\"B\" />"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("Filename=\"a.so\" Opened=\"1\""), std::string::npos) << file;
  EXPECT_NE(file.find("LogLevel=\"60\" LogLevelDefault=\"40\""), std::string::npos) << file;
}

TEST(ConfigurationProcess, AnUpdateFromAPluginSavesAndPublishesTheNewLevel) {
  CoreProcess core;
  // b.so sends the update once the plugins are open.
  core.AddPlugin("a.so", "id 0x00040000\n");
  core.AddPlugin("b.so",
                 "id 0x00050000\nopen config <Update Delta=\"1\"><Modules><Module><Plugin "
                 "ID=\"262144\" LogLevel=\"70\"/></Module></Modules></Update>\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitUntil(
      [&] { return core.ReadFile("core.xml").find("LogLevel=\"70\"") != std::string::npos; }));
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(), 0);
  // Configuration events reach every plugin but their sender through IOCTL
  // code 2: a.so got b.so's update (sent from Open, so queued first), the
  // core's configuration of the start, and the core's configuration again
  // after the update.
  std::vector<std::string> documents;
  for (const auto& line : core.Journal("IOCTL", "a.so")) {
    documents.push_back(line.Get("data").substr(0, 24));
  }
  EXPECT_EQ(documents,
            (std::vector<std::string>{"<Update_Delta=\"1\"><Modul", "<?xml_?><Ovix_Delta=\"0\">",
                                      "<?xml_?><Ovix_Delta=\"0\">"}));
}

namespace fs = std::filesystem;

constexpr const char* kStarted = "successfully started core version";

// A core.xml with a.so (0x00040000) at `level`.
std::string CoreXml(int level) {
  return "<?xml ?><Ovix Delta=\"0\"><Modules><Module><Plugin ID=\"262144\" LogLevel=\"" +
         std::to_string(level) + "\"/></Module></Modules></Ovix>";
}

std::string Level(int level) { return "LogLevel=\"" + std::to_string(level) + "\""; }

// b.so's settings: an update of a.so's level to 70 from Open, or nothing.
std::string SenderSettings(bool update) {
  return std::string("id 0x00050000\n") +
         (update ? "open config <Update Delta=\"1\"><Modules><Module><Plugin ID=\"262144\" "
                   "LogLevel=\"70\"/></Module></Modules></Update>\n"
                 : "");
}

// Starts the core, waits for `saved` in the file at `file`, stops it.
void RunUntilSaved(CoreProcess& core, const std::string& file, const std::string& saved) {
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForConsole(kStarted, 30s)) << core.Console();
  ASSERT_TRUE(
      core.WaitUntil([&] { return core.ReadFile(file).find(saved) != std::string::npos; }, 30s))
      << core.ReadFile(file);
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(30s), 0) << core.Console();
}

// core.xml linked to a writable place, as on a device with a read-only
// root: every save goes where the link leads, a companion left there by a
// save cut short is taken at the next start, and the link stays.
TEST(ConfigurationProcess, ALinkedCoreXmlStaysALinkAndWhereItLeadsTakesTheSaves) {
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\n");
  core.AddPlugin("b.so", SenderSettings(true));
  core.WriteFile("data/core.xml", CoreXml(60));
  fs::create_symlink("data/core.xml", core.dir() / "core.xml");
  // The start-up save keeps 60, the update's save writes 70.
  RunUntilSaved(core, "data/core.xml", Level(70));
  EXPECT_TRUE(fs::is_symlink(core.dir() / "core.xml"));
  EXPECT_EQ(fs::read_symlink(core.dir() / "core.xml"), "data/core.xml");
  EXPECT_FALSE(fs::exists(fs::symlink_status(core.dir() / "core.xml.pending")));
  EXPECT_FALSE(fs::exists(core.dir() / "data" / "core.xml.pending"));

  // A save cut short after its companion was complete: the next start
  // loads it (its level is the one the start-up save writes) and puts it
  // in place of the file.
  core.WriteFile("plugin-cfg/b.so", SenderSettings(false));
  core.WriteFile("data/core.xml.pending", CoreXml(33));
  RunUntilSaved(core, "data/core.xml", "Filename=\"a.so\"");
  EXPECT_NE(core.ReadFile("data/core.xml").find(Level(33)), std::string::npos)
      << core.ReadFile("data/core.xml");
  EXPECT_EQ(core.Console().find("Failed to"), std::string::npos) << core.Console();
  EXPECT_TRUE(fs::is_symlink(core.dir() / "core.xml"));
  EXPECT_FALSE(fs::exists(core.dir() / "data" / "core.xml.pending"));
}

// A companion that is not a regular file was not written by a save: the
// start removes it (one line) and loads core.xml, and the saves that follow
// succeed. Neither the link nor what it leads to is followed.
TEST(ConfigurationProcess, ACompanionPlantedAsALinkIsRemovedAndTheSavesSucceed) {
  for (const std::string planted : {"elsewhere.xml", "nowhere/core.xml"}) {
    SCOPED_TRACE(planted);
    CoreProcess core;
    core.AddPlugin("a.so", "id 0x00040000\n");
    core.AddPlugin("b.so", SenderSettings(true));
    core.WriteFile("core.xml", CoreXml(60));
    core.WriteFile("elsewhere.xml", CoreXml(99));
    fs::create_symlink(planted, core.dir() / "core.xml.pending");
    RunUntilSaved(core, "core.xml", Level(70));
    const std::string console = core.Console();
    const std::string line = "core.xml.pending is not a regular file: removed, not loaded";
    const size_t found = console.find(line);
    EXPECT_NE(found, std::string::npos) << console;
    EXPECT_EQ(console.find(line, found + 1), std::string::npos) << console;
    EXPECT_EQ(console.find("Failed to"), std::string::npos) << console;
    EXPECT_FALSE(fs::is_symlink(core.dir() / "core.xml"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(core.dir() / "core.xml.pending")));
    EXPECT_EQ(core.ReadFile("elsewhere.xml"), CoreXml(99));
    EXPECT_FALSE(fs::exists(core.dir() / "nowhere"));
  }
}

std::string LevelUpdate(const std::string& id, int level) {
  return "<Update Delta=\"1\"><Modules><Module><Plugin ID=\"" + id + "\" LogLevel=\"" +
         std::to_string(level) + "\"/></Module></Modules></Update>";
}

// The plugin entries of a saved core.xml, the core's own left out, as
// "file level"; the open time of e.so in `earlyOpenMs`.
std::vector<std::string> SavedEntries(const std::string& text, int& earlyOpenMs) {
  const auto plugins = configtest::PluginEntries(text);
  if (!plugins) return {"no parse"};
  std::vector<std::string> entries;
  for (auto plugin : *plugins) {
    entries.push_back(plugin["Filename"] + " " + plugin["LogLevel"]);
    if (plugin["Filename"] == "e.so") earlyOpenMs = std::stoi(plugin["OpenTimeMs"]);
  }
  return entries;
}

// e.so (ID 0x00080000, the plugin the teardown takes out first) opens
// slowly; meanwhile w.so's worker sends an update for e.so's level, then
// 3,000 for a.so's, and the stop comes while they wait for the dispatch
// loop. The teardown takes e.so out and re-sorts the rest (w.so closes
// first) while the updates are applied: core.xml still lists every plugin
// of the run in load order with its values, holds the last update's
// levels, and the exit comes within the send drain's second and some slack
// once the start-up is over, although every sync of a save is slow.
TEST(ConfigurationProcess, UpdatesAppliedDuringTheTeardownKeepEveryPluginInCoreXml) {
  constexpr int kUpdates = 3000;
  constexpr int kOpenMs = 5000;  // time enough for the worker to send all, emulated too
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x00040000\n");
  core.AddPlugin("e.so",
                 "id 0x00080000\nopen sleep_ms " + std::to_string(kOpenMs) + "\nopen query\n");
  std::string sender = "id 0x00050000\nmasks 0 0 0 0 0 1\nworker 1\n";
  sender += "worker config " + LevelUpdate("524288", 60) + "\n";
  // Consecutive levels differ: each update changes a.so's level.
  for (int i = 1; i <= kUpdates; ++i) {
    sender += "worker config " + LevelUpdate("262144", i % 101) + "\n";
  }
  core.AddPlugin("w.so", sender);
  // Every sync of a save takes 10 ms longer, as on SD flash.
  core.Start({.terminal = true, .environment = PreloadEnvironment("CORE_SLOW_SYNC_MS=10")});
  ASSERT_TRUE(core.WaitUntil(
      [&] { return core.Journal("sent", "w.so").size() == static_cast<size_t>(kUpdates + 1); },
      60s));
  ASSERT_TRUE(core.Journal("sent", "e.so").empty())
      << "e.so's Open ended before the updates were sent";
  core.Signal(SIGTERM);
  ASSERT_TRUE(core.WaitUntil([&] { return !core.Journal("sent", "e.so").empty(); }, 30s));
  const auto opened = std::chrono::steady_clock::now();
  const int code = core.Wait(120s);
  const auto exit = std::chrono::steady_clock::now() - opened;
  ASSERT_EQ(code, 0) << core.Console();
  for (const auto& sent : core.Journal("sent", "w.so")) EXPECT_EQ(sent.Get("result"), "0");

  int earlyOpenMs = -1;
  EXPECT_EQ(
      SavedEntries(core.ReadFile("core.xml"), earlyOpenMs),
      (std::vector<std::string>{"a.so " + std::to_string(kUpdates % 101), "e.so 60", "w.so -1"}))
      << core.ReadFile("core.xml");
  EXPECT_GE(earlyOpenMs, kOpenMs);
  // A save for each update would take at least a minute here (3,000 of them,
  // 20 ms of syncs each); without them the exit takes the send drain's
  // second at most and what the dispatch loop and the I/O thread need for
  // the updates, a few seconds even emulated on a loaded machine.
  EXPECT_LT(exit, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(exit).count()
                       << " ms from the end of the start-up to the exit";
  std::printf(
      "exit %lld ms after the slow Open\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(exit).count()));
}

}  // namespace
}  // namespace coretest
