// The configuration room's glue over a core: loading product.xml and
// core.xml into the core, saving and publishing, applying updates.
#include <cerrno>
#include <string>
#include <vector>

#include "core/config_glue.h"
#include "tests/config/config_fixture.h"
#include "tests/support/test_core.h"

namespace configtest {
namespace {

using namespace std::string_literals;

class Configuration : public ::testing::Test {
 protected:
  Configuration() { core_.version = kCoreVersion; }

  // The texts of the core's log lines at `level`.
  std::vector<std::string> Lines(int level) {
    std::vector<std::string> texts;
    for (const auto& line : core_.Lines()) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }
  // The configuration documents published so far, as text.
  std::vector<std::string> Published() {
    std::vector<std::string> documents;
    for (const _EventParmsIn& event : core_.Queue()) {
      if (event.eventType != DVR_EVENT_CONFIG) continue;
      EXPECT_EQ(event.providerID, DVR_ID_CORE);
      EXPECT_EQ(event.flags, 0x1000010u);
      documents.emplace_back(static_cast<const char*>(event.data), event.len);
    }
    return documents;
  }
  void AddPlugin(uint32_t id, const std::string& fileName) {
    PLUGININFO plugin;
    plugin.fileName = fileName;
    plugin.loadOut.ID = id;
    core_.plugins.Append(std::move(plugin));
  }

  WorkingDirectory dir_;
  coretest::TestCore core_{"/opt/dvr/bin/core"};
};

TEST_F(Configuration, FirstStartWithoutFilesKeepsTheDefaults) {
  LoadConfiguration(core_);
  EXPECT_EQ(Lines(75),
            std::vector<std::string>{"Failed to load/parse core.xml 2 - Failed to open file."});
  EXPECT_EQ(core_.productName, "Tarvelon");
  EXPECT_EQ(core_.version, kCoreVersion);
  EXPECT_TRUE(core_.throttlingEnabled);
  EXPECT_EQ(core_.logLevels[0].load(), 25);
  EXPECT_EQ(core_.logLevels[4].load(), -1);
}

TEST_F(Configuration, ProductAndCoreFilesSetWhatTheySay) {
  dir_.Write("product.xml", "<?xml ?><Any><Product Family=\"X\"/></Any>");
  dir_.Write("core.xml",
             "<?xml ?><Ovix Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\"/><Modules>"
             "<Module><Plugin ID=\"-2147483648\" LogLevel=\"50\"/><Plugin ID=\"262144\" "
             "LogLevel=\"-1\" LogLevelDefault=\"75\"/></Module></Modules></Ovix>");
  LoadConfiguration(core_);
  EXPECT_TRUE(core_.Lines().empty());
  EXPECT_EQ(core_.productName, "X");
  EXPECT_EQ(core_.version, kCoreVersion);  // no Version: unchanged
  EXPECT_FALSE(core_.throttlingEnabled);
  EXPECT_EQ(core_.logLevels[0].load(), 50);
  EXPECT_EQ(core_.logLevels[4].load(), 75);
  EXPECT_EQ(core_.defaultLogLevels[4].load(), -1);  // loading never sets defaults

  dir_.Write("product.xml", "<?xml ?><Any><Product Family=\"Y\" Version=\"9.9\"/></Any>");
  LoadConfiguration(core_);
  EXPECT_EQ(core_.version, "9.9");
}

TEST_F(Configuration, WhatIsNotACompleteDocumentChangesNothing) {
  const struct {
    const char* label;
    std::string content;  // "" : a directory named core.xml
    std::string line;
  } cases[] = {
      {"a directory", "", "Failed to load/parse core.xml 2 - Failed to open file."},
      {"partly valid", "<?xml ?><Ovix><Memory Throttling=\"0\"/><Modules><Module><Plugin ID=",
       "Failed to load/parse core.xml 6 - Error reading Attributes.."},
      {"too deep", "<Ovix><Memory Throttling=\"0\"/>" + std::string(120, '\0'), ""},
      {"no Ovix", "<?xml ?><Other><Memory Throttling=\"0\"/></Other>",
       "Failed to load core.xml, missing Ovix node."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkingDirectory dir;
    coretest::TestCore core;
    std::string line = c.line;
    if (c.content.empty()) {
      std::filesystem::create_directory(dir.path() / "core.xml");
    } else if (std::string(c.label) == "too deep") {
      std::string deep = "<Ovix><Memory Throttling=\"0\"/>";
      for (int i = 0; i < 101; ++i) deep += "<e>";
      for (int i = 0; i < 101; ++i) deep += "</e>";
      dir.Write("core.xml", deep + "</Ovix>");
      // The message's own period follows the description's.
      line =
          "Failed to load/parse core.xml 17 - Elements nested too deeply (exceeds the "
          "configured maximum parse depth)..";
    } else {
      dir.Write("core.xml", c.content);
    }
    LoadConfiguration(core);
    ASSERT_EQ(core.Lines().size(), 1u);
    EXPECT_EQ(core.Lines()[0].level, 75);
    EXPECT_EQ(core.Lines()[0].text, line);
    EXPECT_TRUE(core.throttlingEnabled);
  }
}

// Files and updates that begin with a byte order mark and hold a file name
// in raw bytes (as the core writes them) read as they would without it.
TEST_F(Configuration, AByteOrderMarkBeforeRawBytesLosesNothing) {
  const std::string mark = "\xEF\xBB\xBF";
  const auto document = [](int level) {
    return "<?xml ?><Ovix Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\"/><Modules>"
           "<Module><Plugin ID=\"262144\" Filename=\"caf\xE9.so\" LogLevel=\"" +
           std::to_string(level) + "\"/></Module></Modules></Ovix>";
  };
  dir_.Write("product.xml", mark + "<Any><Product Family=\"Fam\xEDlia\"/></Any>");
  dir_.Write("core.xml", mark + document(40));
  LoadConfiguration(core_);
  EXPECT_TRUE(core_.Lines().empty()) << core_.Lines()[0].text;
  EXPECT_EQ(core_.productName, "Fam\xEDlia");
  EXPECT_FALSE(core_.throttlingEnabled);
  EXPECT_EQ(core_.logLevels[4].load(), 40);

  // A companion with a mark is complete, and promoted.
  dir_.Write("core.xml.pending", mark + document(45));
  LoadConfiguration(core_);
  EXPECT_EQ(core_.logLevels[4].load(), 45);
  EXPECT_FALSE(dir_.Exists("core.xml.pending"));

  // An update with a mark; the file it saves has none.
  AddPlugin(0x00040000, "caf\xE9.so");
  ApplyConfigurationUpdate(core_, mark +
                                      "<Update Delta=\"1\" Name=\"\xE9\"><Modules><Module>"
                                      "<Plugin ID=\"262144\" LogLevel=\"60\"/></Module>"
                                      "</Modules></Update>");
  EXPECT_EQ(core_.logLevels[4].load(), 60);
  core_.io.run();  // the save comes with its timer
  core_.io.restart();
  EXPECT_EQ(dir_.Read("core.xml").rfind("<?xml ?>\n<Ovix", 0), 0u);
  EXPECT_NE(dir_.Read("core.xml").find("Filename=\"caf\xE9.so\""), std::string::npos);
}

TEST_F(Configuration, SaveWritesTheFileAndPublishesItWithTheProduct) {
  AddPlugin(0x00040000, "caf\xE9.so");
  core_.logLevels[4] = 30;
  const char identification[] =
      "d\xE9mon\0"
      "4.5";
  core_.parentLink.TakeIdentification(reinterpret_cast<const uint8_t*>(identification),
                                      sizeof identification - 1);
  SaveConfiguration(core_);
  EXPECT_TRUE(core_.Lines().empty());
  const std::string file = dir_.Read("core.xml");
  EXPECT_NE(file.find("<Library Name=\"rovazer\" Filename=\"d\xE9mon\" Version=\"4.5\" />"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("Product"), std::string::npos);
  const auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(
      published[0].find("<Product Family=\"Tarvelon\" Version=\""s + kCoreVersion + "\" /></Ovix>"),
      std::string::npos);

  // The next start reads it back, raw bytes and all.
  coretest::TestCore next;
  LoadConfiguration(next);
  EXPECT_TRUE(next.Lines().empty());
  EXPECT_EQ(next.logLevels[4].load(), 30);
}

TEST_F(Configuration, AFailedSaveIsLoggedAndTheDocumentStillPublished) {
  dir_.Write("core.xml", "old");
  FilesSpy spy;
  spy.Fail("create", EACCES);
  SaveConfiguration(core_);
  EXPECT_EQ(Lines(75), std::vector<std::string>{
                           "Failed to save config 2 - create error 13 - Permission denied"});
  EXPECT_EQ(dir_.Read("core.xml"), "old");
  EXPECT_EQ(Published().size(), 1u);
}

TEST_F(Configuration, UpdatesChangeLevelsAndSaveOnlyWhenSomethingChanged) {
  const auto update = [](const std::string& delta, const std::string& entries) {
    return "<Anything Delta=\"" + delta + "\"><Modules><Module>" + entries +
           "</Module></Modules></Anything>";
  };
  core_.logLevels[4] = 25;
  ApplyConfigurationUpdate(core_, update("0", "<Plugin ID=\"262144\" LogLevel=\"50\"/>"));
  EXPECT_EQ(core_.logLevels[4].load(), 25);
  EXPECT_FALSE(dir_.Exists("core.xml"));

  const std::string setFifty = update("1", "<Plugin ID=\"262144\" LogLevel=\"50\"/>");
  ApplyConfigurationUpdate(core_, setFifty);
  EXPECT_EQ(core_.logLevels[4].load(), 50);
  core_.io.run();  // the save comes with its timer
  core_.io.restart();
  EXPECT_TRUE(dir_.Exists("core.xml"));
  EXPECT_EQ(Published().size(), 1u);
  ApplyConfigurationUpdate(core_, setFifty);  // the same again: nothing changes
  EXPECT_EQ(Published().size(), 1u);

  // -1 goes back to the default, which may itself be "not set"; bad entries
  // do not stop the good ones; the core's own level is an entry like others.
  core_.defaultLogLevels[4] = 75;
  ApplyConfigurationUpdate(
      core_,
      update("1",
             "<Plugin ID=\"262144\" LogLevel=\"-1\"/><Plugin ID=\"16711680\" LogLevel=\"9\"/>"
             "<Plugin ID=\"65536\" LogLevel=\"9\"/><Plugin ID=\"327680\" LogLevel=\"101\"/>"
             "<Plugin ID=\"-2147483648\" LogLevel=\"100\"/>"));
  EXPECT_EQ(core_.logLevels[4].load(), 75);
  EXPECT_EQ(core_.logLevels[0].load(), 100);
  EXPECT_EQ(core_.logLevels[5].load(), -1);
  core_.defaultLogLevels[4] = -1;
  ApplyConfigurationUpdate(core_, update("1", "<Plugin ID=\"262144\" LogLevel=\"-1\"/>"));
  EXPECT_EQ(core_.logLevels[4].load(), -1);
  EXPECT_EQ(Published().size(), 3u);
  // -1 for a level already -1 changes nothing, whatever the default.
  core_.defaultLogLevels[4] = 60;
  ApplyConfigurationUpdate(core_, update("1", "<Plugin ID=\"262144\" LogLevel=\"-1\"/>"));
  EXPECT_EQ(core_.logLevels[4].load(), -1);
  EXPECT_EQ(Published().size(), 3u);
  // Text that does not parse is ignored.
  ApplyConfigurationUpdate(core_, "<Anything Delta=\"1\"><Modules>");
  EXPECT_EQ(Published().size(), 3u);
}

}  // namespace
}  // namespace configtest
