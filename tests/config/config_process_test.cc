// The configuration as the core process keeps it: core.xml written at the
// start with the parent's identity and the plugins, read at the next start,
// and changed by an update that a plugin sends.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace coretest
