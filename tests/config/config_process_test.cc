// The configuration as the core process keeps it: core.xml written at the
// start with the parent's identity and the plugins, read at the next start,
// and changed by an update that a plugin sends; core.xml as a symbolic link
// to a file elsewhere, and what is planted where its companion goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace coretest
