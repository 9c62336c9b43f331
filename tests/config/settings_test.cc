// The settings as values: core.xml and updates as read, the configuration
// document as written, byte for byte.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/xml_file.h"
#include "core/version.h"

namespace {

using namespace std::string_literals;

// Returns the tree by value, so it outlives the XmlDocument that parsed it. The check is
// EXPECT_TRUE because gtest's ASSERT macros return without a value and can't stand in a function
// that returns one. A text that doesn't parse therefore fails the test, but the caller still gets
// a tree.
TiXmlDocument Parsed(const std::string& text) {
  XmlDocument document;
  EXPECT_TRUE(document.Parse(text)) << document.ErrorDesc() << " in " << text;
  return document.tree();
}

// Writes each setting as "index=level " in list order, with the trailing space kept, so a
// comparison also catches a wrong order or a dropped duplicate. An empty list gives "".
std::string Levels(const std::vector<LevelSetting>& levels) {
  std::string text;
  for (const auto& l : levels)
    text += std::to_string(l.index) + "=" + std::to_string(l.level) + " ";
  return text;
}

// Puts the attributes into the smallest document that holds one plugin entry. The entry has to
// stand under Ovix/Modules/Module to be found.
std::string Plugin(const std::string& attributes) {
  return "<?xml ?><Ovix><Modules><Module><Plugin " + attributes + "/></Module></Modules></Ovix>";
}

TEST(CoreSettings, ThrottlingAndLevelsAsRead) {
  // The expected index comes from the bits of the ID above the low 16: 262144 is 0x40000 and gives
  // 4, 327680 is 0x50000 and gives 5. 262145 is 0x40001 and gives 4 again, so two different IDs
  // can set the same index. A default of 300 is 0x12C, whose low byte 0x2C is the expected 44;
  // 4294967371 is 2^32 + 75 and gives 75.
  const struct {
    std::string text;
    int throttling;  // -1: not given
    std::string levels;
  } cases[] = {
      {"<?xml ?><Ovix><Memory Throttling=\"0\"/></Ovix>", 0, ""},
      {"<?xml ?><Ovix><Memory Throttling=\"7\"/></Ovix>", 1, ""},
      {"<?xml ?><Ovix><Memory Throttling=\"no\"/></Ovix>", -1, ""},
      {"<?xml ?><Ovix><Memory/></Ovix>", -1, ""},
      // The core's own ID, written signed.
      {Plugin("ID=\"-2147483648\" LogLevel=\"50\""), -1, "0=50 "},
      // -1 takes LogLevelDefault, which has no range (its low byte counts).
      {Plugin("ID=\"262144\" LogLevel=\"-1\" LogLevelDefault=\"75\""), -1, "4=75 "},
      {Plugin("ID=\"262144\" LogLevel=\"-1\""), -1, "4=-1 "},
      {Plugin("ID=\"262144\" LogLevel=\"-1\" LogLevelDefault=\"300\""), -1, "4=44 "},
      // Out of range: ignored.
      {Plugin("ID=\"262144\" LogLevel=\"101\""), -1, ""},
      {Plugin("ID=\"262144\" LogLevel=\"-2\""), -1, ""},
      {Plugin("ID=\"65536\" LogLevel=\"50\""), -1, ""},     // below 0x40000
      {Plugin("ID=\"16777216\" LogLevel=\"50\""), -1, ""},  // bit 24
      {Plugin("ID=\"16711680\" LogLevel=\"50\""), -1, ""},  // index 255
      {Plugin("ID=\"x\" LogLevel=\"50\""), -1, ""},
      {Plugin("ID=\"262144\""), -1, ""},
      // Elements of other names are skipped wherever they stand; a later
      // entry for the same index comes later.
      {"<?xml ?><Ovix><Other/><Modules><Module><Plugin ID=\"262144\" LogLevel=\"10\"/><Skip/>"
       "<Plugin ID=\"262145\" LogLevel=\"20\"/></Module><Module><Plugin ID=\"327680\" "
       "LogLevel=\"30\"/></Module></Modules></Ovix>",
       -1, "4=10 4=20 5=30 "},
      // Integers read alike on every target: the low 32 bits of the number
      // saturated at 64 bits. The core's ID written unsigned is the core's.
      {Plugin("ID=\"2147483648\" LogLevel=\"50\""), -1, "0=50 "},
      {Plugin("ID=\"4294967295\" LogLevel=\"50\""), -1, ""},            // 0xFFFFFFFF
      {Plugin("ID=\"99999999999999999999\" LogLevel=\"50\""), -1, ""},  // saturates: -1
      {Plugin("ID=\"4295229440\" LogLevel=\"20\""), -1, "4=20 "},       // 2^32 + 0x40000
      {Plugin("ID=\" +262144x\" LogLevel=\"\t50 \""), -1, "4=50 "},
      {Plugin("ID=\"262144\" LogLevel=\"-1\" LogLevelDefault=\"4294967371\""), -1, "4=75 "},
      {"<?xml ?><Ovix><Memory Throttling=\"4294967296\"/></Ovix>", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto settings = ReadCoreSettings(Parsed(c.text));
    // Stops here when there are no settings, since the lines below dereference the optional.
    ASSERT_TRUE(settings.has_value());
    // Folds the optional flag into the table's one number: -1 for absent, 0 for off, 1 for on. An
    // unreadable value such as "no" must count as absent, not as off.
    EXPECT_EQ(settings->throttling.has_value() ? (*settings->throttling ? 1 : 0) : -1,
              c.throttling);
    EXPECT_EQ(Levels(settings->levels), c.levels);
  }
  // The root itself has to be Ovix; one nested under another root doesn't count, and the result is
  // then no settings at all rather than empty ones.
  EXPECT_FALSE(ReadCoreSettings(Parsed("<?xml ?><Other><Ovix/></Other>")).has_value());
}

TEST(CoreSettings, UpdatesNeedANonZeroDeltaOnAnyRoot) {
  // Four entries, of which three are expected back: ID 16711680 is 0xFF0000, index 255, and is
  // dropped. The last entry's -1 has no LogLevelDefault beside it and stays -1.
  const std::string body =
      "<Modules><Module><Plugin ID=\"262144\" LogLevel=\"50\"/><Plugin ID=\"-2147483648\" "
      "LogLevel=\"100\"/><Plugin ID=\"16711680\" LogLevel=\"5\"/><Plugin ID=\"327680\" "
      "LogLevel=\"-1\"/></Module></Modules>";
  EXPECT_EQ(Levels(ReadUpdate(Parsed("<Anything Delta=\"1\">" + body + "</Anything>"))),
            "4=50 0=100 5=-1 ");
  // A Delta that is zero, missing or not a number makes the whole update yield an empty list,
  // although the same body gives three levels above.
  EXPECT_EQ(Levels(ReadUpdate(Parsed("<Ovix Delta=\"0\">" + body + "</Ovix>"))), "");
  EXPECT_EQ(Levels(ReadUpdate(Parsed("<Ovix>" + body + "</Ovix>"))), "");
  EXPECT_EQ(Levels(ReadUpdate(Parsed("<Ovix Delta=\"yes\">" + body + "</Ovix>"))), "");
  // 2^32: its low 32 bits are 0 on every target.
  EXPECT_EQ(Levels(ReadUpdate(Parsed("<Ovix Delta=\"4294967296\">" + body + "</Ovix>"))), "");
}

TEST(CoreSettings, IntegersReadAsTheSixtyFourBitLibraryReadsThemOnEveryTarget) {
  // The wrapped results follow from keeping the low 32 bits of a 64-bit number. -2147483649 is
  // 0xFFFFFFFF7FFFFFFF, which leaves 0x7FFFFFFF, INT32_MAX. INT64_MAX leaves 0xFFFFFFFF, which is
  // -1, and INT64_MIN leaves 0.
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"42", 42},
      {"-2147483648", INT32_MIN},
      {" \t\n\v\f\r12", 12},  // leading white space
      {"+12", 12},
      {"-0", 0},
      {"00012", 12},
      {"12abc", 12},  // trailing bytes
      {"0x10", 0},
      {"12 34", 12},
      {"2147483648", INT32_MIN},
      {"4294967295", -1},
      {"4294967296", 0},
      {"-2147483649", INT32_MAX},
      {"9223372036854775807", -1},
      {"9223372036854775808", -1},  // saturates upwards: INT64_MAX
      {"99999999999999999999", -1},
      {"-9223372036854775808", 0},
      {"-99999999999999999999", 0},  // saturates downwards: INT64_MIN
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"- 1", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + std::string(c.text) + "]");
    EXPECT_EQ(ParseInteger(c.text), c.value);
    // Where the C library's long has 64 bits, the XML library's own integer
    // query reads the same.
    if (sizeof(long) == 8) {
      TiXmlElement element("Plugin");
      element.SetAttribute("ID", c.text);
      int queried = 0;
      // The attribute was set just above, so a result other than success means that its text was
      // not read as a number, which matches ParseInteger's nullopt.
      const bool read = element.QueryIntAttribute("ID", &queried) == TIXML_SUCCESS;
      EXPECT_EQ(read ? std::optional<int32_t>(queried) : std::nullopt, c.value);
    }
  }
  // A null pointer reads as no value, like a text without digits.
  EXPECT_EQ(ParseInteger(nullptr), std::nullopt);
}

TEST(ConfigurationDocument, TheFileByteForByteAndThePublishedCopy) {
  ConfigurationState state;
  state.throttlingEnabled = false;
  state.version = kCoreVersion;
  state.exeFileName = "core";
  state.coreLogLevel = 25;
  state.coreDefaultLogLevel = 25;
  // The plugins are listed out of ID order on purpose: the document keeps the order of this list.
  // The second open time, 0x100000005, doesn't fit 32 bits and is written as its low half, 5, so
  // the expected TotalOpenTimeMs is 3 + 5 = 8.
  state.plugins = {{0x00060000, "first.so", 10, 3, 0, 40, 40},
                   {0x00040000, "caf\xE9.so", 20, 0x100000005LL, 7, -1, -1}};
  state.parentFile = "daemon";
  state.parentVersion = "4.5";
  // Given as b.so, then a.so, but expected with a.so first and numbered 1. Each failure shows up
  // twice in the document: as a Plugin entry after the Library, and as a Module of its own whose
  // Version holds the escaped error text.
  state.loadErrors = {{"b.so", "b failed"}, {"a.so", "a <failed> & \"quoted\""}};
  TiXmlDocument document;
  BuildConfiguration(state, document);
  const std::string file = PrintIndented(document);
  EXPECT_EQ(
      file,
      "<?xml ?>\n"
      "<Ovix Delta=\"0\">\n"
      "    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n"
      "    <Modules TotalLoadTimeMs=\"30\" TotalOpenTimeMs=\"8\">\n"
      "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"" +
          std::string(kCoreVersion) +
          "\">\n"
          "            <Plugin ID=\"-2147483648\" Filename=\"core\" Opened=\"1\" LoadTimeMs=\"0\" "
          "OpenTimeMs=\"0\" OpenCode=\"0\" LogLevel=\"25\" LogLevelDefault=\"25\" />\n"
          "            <Plugin ID=\"393216\" Filename=\"first.so\" Opened=\"1\" LoadTimeMs=\"10\" "
          "OpenTimeMs=\"3\" OpenCode=\"0\" LogLevel=\"40\" LogLevelDefault=\"40\" />\n"
          "            <Plugin ID=\"262144\" Filename=\"caf\xE9.so\" Opened=\"1\" "
          "LoadTimeMs=\"20\" "
          "OpenTimeMs=\"5\" OpenCode=\"7\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
          "            <Library Name=\"rovazer\" Filename=\"daemon\" Version=\"4.5\" />\n"
          "            <Plugin ID=\"1\" Filename=\"a.so\" Opened=\"1\" LoadTimeMs=\"0\" "
          "OpenTimeMs=\"0\" OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
          "            <Plugin ID=\"2\" Filename=\"b.so\" Opened=\"1\" LoadTimeMs=\"0\" "
          "OpenTimeMs=\"0\" OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
          "        </Module>\n"
          // A value with a double quote in it is printed between single ones.
          "        <Module ID=\"1\" Name=\"a.so\" Version='a &lt;failed&gt; &amp; "
          "&quot;quoted&quot;' />\n"
          "        <Module ID=\"2\" Name=\"b.so\" Version=\"b failed\" />\n"
          "    </Modules>\n"
          "</Ovix>\n");
  // Product belongs to the published copy alone, so it must not reach the file.
  EXPECT_EQ(file.find("Product"), std::string::npos);

  // The file reads back, raw bytes and all.
  XmlDocument back;
  ASSERT_TRUE(back.Parse(file)) << back.ErrorDesc();
  const auto settings = ReadCoreSettings(back.tree());
  ASSERT_TRUE(settings);
  // Only the core and the two plugins come back. The entries for the failed loads have the IDs 1
  // and 2, which lie below 0x40000 and are ignored on reading.
  EXPECT_EQ(Levels(settings->levels), "0=25 6=40 4=-1 ");

  // The published copy: compact, Product last.
  AddProduct(document, "Tarvelon", kCoreVersion);
  const std::string published = PrintCompact(document);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(published.rfind("<?xml ?><Ovix Delta=\"0\"><Memory ", 0), 0u) << published;
  EXPECT_NE(published.find("</Modules><Product Family=\"Tarvelon\" Version=\"" +
                           std::string(kCoreVersion) + "\" /></Ovix>"),
            std::string::npos)
      << published;
  EXPECT_EQ(published.find('\n'), std::string::npos);
}

TEST(ConfigurationDocument, NoLibraryWithoutTheParentsVersionAndSumsWrapAt32Bits) {
  ConfigurationState state;
  // The load times add up to 0x7FFFFFFF + 2 = 0x80000001, which read as a signed 32-bit number is
  // the -2147483647 expected below.
  state.plugins = {{0x00040000, "a.so", 0x7FFFFFFF, 0, 0, -1, -1},
                   {0x00050000, "b.so", 2, 0, 0, -1, -1}};
  state.parentFile = "daemon";  // no version: no Library
  TiXmlDocument document;
  BuildConfiguration(state, document);
  const std::string file = PrintIndented(document);
  EXPECT_EQ(file.find("Library"), std::string::npos);
  EXPECT_NE(file.find("TotalLoadTimeMs=\"-2147483647\""), std::string::npos) << file;
}

TEST(MemoryStatus, SaysTheCurrentStateAndTheTime) {
  TiXmlDocument document;
  // The time is wider than 32 bits: the low half of 0x100000010 is 0x10, hence the expected Time
  // of 16.
  BuildMemoryStatus(true, 0x100000010LL, document);
  EXPECT_EQ(PrintCompact(document),
            "<?xml ?><Ovix><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"16\" /></Ovix>");
}

}  // namespace
