// The checked parse, the companion-file load and the crash-safe save.
#include "config/xml_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "config/xml_store.h"
#include "tests/config/config_fixture.h"

namespace configtest {
namespace {

using namespace std::string_literals;

std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

TEST(XmlParse, ChecksBeforeTheParser) {
  const struct {
    const char* label;
    std::string text;
    bool parses;
    int error;
  } cases[] = {
      {"100 levels", Nested(100), true, 0},
      {"101 levels", Nested(101), false, 17},
      {"100 with a self-closing leaf", Nested(99).insert(297, "<leaf/>"), true, 0},
      {"101 with a self-closing leaf", Nested(100).insert(300, "<leaf/>"), false, 17},
      {"deep inside a comment", "<a><!--" + Nested(200) + "--></a>", true, 0},
      {"deep inside CDATA", "<a><![CDATA[" + Nested(200) + "]]></a>", true, 0},
      {"'>' in a quoted value", "<a b=\"<c>\"/>", true, 0},
      {"a NUL before the end", "<a>x\0y</a>"s, false, 13},
      {"NULs after the end", "<a>x</a>\0\0"s, true, 0},
      {"well formed", "<?xml ?><Ovix Delta=\"1\"/>", true, 0},
      {"empty", "", false, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlDocument document;
    EXPECT_EQ(document.Parse(c.text), c.parses);
    EXPECT_EQ(document.Error(), !c.parses);
    if (!c.parses) {
      EXPECT_EQ(document.ErrorId(), c.error);
    }
  }
  XmlDocument deep;
  deep.Parse(Nested(101));
  EXPECT_EQ(deep.ErrorDesc(),
            "Elements nested too deeply (exceeds the configured maximum parse depth).");
}

// Text the parser reads otherwise than as it looks: the levels behind it or
// inside it still count. Each deep case parses once the limit is not passed.
TEST(XmlParse, MarkupReadAsTheParserReadsItHidesNoNesting) {
  const auto repeat = [](const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
  };
  const struct {
    const char* label;
    std::string text;
    bool parses;
  } cases[] = {
      // "<?" other than "<?xml" and '<' before anything but a letter or '_'
      // end at the next '>'.
      {"a processing instruction without '?>'", "<?pi>" + Nested(101), false},
      {"'<' before a digit, with a quote", "<1\">" + Nested(101), false},
      {"'<' before a digit, shallow", "<1\">" + Nested(100), true},
      // A character reference runs to the next ';' and swallows the end tags
      // on its way.
      {"decimal references", repeat("<e>&#</e>#65;", 101) + repeat("</e>", 101), false},
      {"hexadecimal references", repeat("<e a='&#x</e>x41;'>", 101) + repeat("</e>", 101), false},
      {"references, shallow", repeat("<e>&#</e>#65;", 100) + repeat("</e>", 100), true},
      // A declaration ends at a '>' outside its quoted values.
      {"end tags in a declaration's value",
       repeat("<e><?xml version=\"></e>\"?>", 101) + repeat("</e>", 101), false},
      {"a byte order mark before a declaration's value",
       "\xEF\xBB\xBF<?xml\xEF\xBB\xBFversion=\"a>b\"?><a/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlDocument document;
    EXPECT_EQ(document.Parse(c.text), c.parses);
    if (!c.parses) {
      EXPECT_EQ(document.ErrorId(), kXmlErrorTooDeep);
    }
  }
}

TEST(XmlParse, APartlyValidTextLeavesNothing) {
  XmlDocument document;
  EXPECT_FALSE(document.Parse("<?xml ?><Ovix><Memory Throttling=\"0\"/><Modules><broken"));
  EXPECT_EQ(document.tree().FirstChildElement("Ovix"), nullptr);
  EXPECT_EQ(document.tree().FirstChild(), nullptr);
}

TEST(XmlParse, RawBytesThatAreNotUtf8ReadBackAsWritten) {
  // A value that ends in a lone lead byte, right before its closing quote.
  const std::string name = "caf\xE9";
  const std::string text =
      "<?xml ?><Ovix><Library Filename=\"" + name + "\" Version=\"9\xC3\"/></Ovix>";
  XmlDocument document;
  ASSERT_TRUE(document.Parse(text)) << document.ErrorDesc();
  const TiXmlElement* library = document.tree().FirstChildElement("Ovix")->FirstChildElement();
  EXPECT_EQ(library->Attribute("Filename"), name);
  EXPECT_EQ(library->Attribute("Version"), "9\xC3"s);
  // Valid UTF-8 is read as such.
  ASSERT_TRUE(document.Parse("<a b=\"caf\xC3\xA9\"/>"));
  EXPECT_EQ(document.tree().FirstChildElement()->Attribute("b"), "caf\xC3\xA9"s);
}

// A leading byte order mark is dropped before the text is judged: the raw
// bytes after it read back as they are, UTF-8 reads as UTF-8, and the
// nesting is counted as without it.
TEST(XmlParse, ALeadingByteOrderMarkIsDroppedBeforeTheText) {
  const std::string mark = "\xEF\xBB\xBF";
  const struct {
    const char* label;
    std::string text;
    std::string filename;  // "" : the text does not parse
  } cases[] = {
      {"raw bytes", mark + "<?xml ?><Ovix><Library Filename=\"caf\xE9\"/></Ovix>", "caf\xE9"},
      {"raw bytes, no declaration", mark + "<Ovix><Library Filename=\"\xFF\xFE\"/></Ovix>",
       "\xFF\xFE"},
      {"UTF-8", mark + "<Ovix><Library Filename=\"caf\xC3\xA9\"/></Ovix>", "caf\xC3\xA9"},
      {"a reference read as UTF-8", mark + "<Ovix><Library Filename=\"&#233;\"/></Ovix>",
       "\xC3\xA9"},
      {"the mark alone", mark, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlDocument document;
    ASSERT_EQ(document.Parse(c.text), !c.filename.empty()) << document.ErrorDesc();
    if (c.filename.empty()) continue;
    const TiXmlElement* library = document.tree().FirstChildElement("Ovix")->FirstChildElement();
    EXPECT_EQ(library->Attribute("Filename"), c.filename);
    // Printed, the document has no mark.
    EXPECT_EQ(PrintIndented(document.tree()).rfind("<", 0), 0u);
  }
  XmlDocument deep;
  EXPECT_FALSE(deep.Parse(mark + "<Ovix>\xE9" + Nested(100) + "</Ovix>"));
  EXPECT_EQ(deep.ErrorId(), kXmlErrorTooDeep);
}

class XmlFile : public ::testing::Test {
 protected:
  WorkingDirectory dir_;
};

TEST_F(XmlFile, MissingFileAndDirectoryCannotBeOpened) {
  XmlDocument document;
  EXPECT_FALSE(LoadXmlFile(document, "core.xml"));
  EXPECT_EQ(document.ErrorId(), 2);
  EXPECT_EQ(document.ErrorDesc(), "Failed to open file");
  std::filesystem::create_directory(dir_.path() / "core.xml");
  EXPECT_FALSE(LoadXmlFile(document, "core.xml"));
  EXPECT_EQ(document.ErrorId(), 2);
}

TEST_F(XmlFile, ACompleteCompanionIsPromotedATruncatedOneLeft) {
  dir_.Write("core.xml", "<old/>");
  dir_.Write("core.xml.pending", "<new/>");
  XmlDocument document;
  ASSERT_TRUE(LoadXmlFile(document, "core.xml"));
  EXPECT_NE(document.tree().FirstChildElement("new"), nullptr);
  EXPECT_EQ(dir_.Read("core.xml"), "<new/>");
  EXPECT_FALSE(dir_.Exists("core.xml.pending"));

  // Cut within an element, and within the first line: the declaration alone
  // or less parses, but without an element.
  for (const char* cut : {"<new><cut", "<?xml ?>\n", "<"}) {
    SCOPED_TRACE(cut);
    dir_.Write("core.xml.pending", cut);
    ASSERT_TRUE(LoadXmlFile(document, "core.xml"));
    EXPECT_NE(document.tree().FirstChildElement("new"), nullptr);  // core.xml itself
    EXPECT_EQ(dir_.Read("core.xml"), "<new/>");
    EXPECT_EQ(dir_.Read("core.xml.pending"), cut);
  }
}

TEST_F(XmlFile, SaveReplacesTheFileThroughTheCompanion) {
  dir_.Write("core.xml", "old");
  XmlDocument document;
  ASSERT_TRUE(document.Parse("<?xml ?><Ovix Delta=\"0\"><Memory ID=\"1\" /></Ovix>"));
  FilesSpy spy;
  ASSERT_TRUE(SaveXmlFile(document, "core.xml"));
  EXPECT_EQ(dir_.Read("core.xml"),
            "<?xml ?>\n<Ovix Delta=\"0\">\n    <Memory ID=\"1\" />\n</Ovix>\n");
  EXPECT_FALSE(dir_.Exists("core.xml.pending"));
  for (const char* call :
       {"create", "write", "flush", "sync", "close", "rename", "syncDirectory"}) {
    EXPECT_EQ(spy.Calls(call), 1) << call;
  }
}

TEST_F(XmlFile, EveryFailureOfASaveLeavesTheOldFileAndItsReason) {
  const struct {
    const char* label;
    const char* failing;  // the call that fails, or "short" / "full" / "dir"
    int error;
    std::string reason;
    bool companionLeft;
  } cases[] = {
      {"create", "create", EACCES, "create error 13 - Permission denied", false},
      {"short write", "short", 0, "only wrote 10 of ", false},
      {"full file system", "full", 0, "write error 28 - No space left on device", false},
      {"sync", "sync", EIO, "sync error 5 - Input/output error", false},
      {"close", "close", EIO, "close error 5 - Input/output error", false},
      {"rename", "rename", EXDEV,
       "Failed to rename .xml.pending to .xml file 18 - Invalid cross-device link", true},
      {"rename ENOENT", "rename", ENOENT,
       "Failed to rename .xml.pending to .xml file 2 - No such file or directory", true},
      {"a directory where the file is", "dir", 0,
       "Failed to rename .xml.pending to .xml file 21 - Is a directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkingDirectory dir;
    if (std::string(c.failing) == "dir") {
      std::filesystem::create_directories(dir.path() / "core.xml" / "inside");
    } else {
      dir.Write("core.xml", "old");
    }
    XmlDocument document;
    ASSERT_TRUE(document.Parse("<?xml ?><Ovix Delta=\"0\"/>"));
    FilesSpy spy;
    if (std::string(c.failing) == "short") {
      spy.ShortWrites(10);
    } else if (std::string(c.failing) == "full") {
      spy.FullDisk();
    } else if (std::string(c.failing) != "dir") {
      spy.Fail(c.failing, c.error);
    }
    EXPECT_FALSE(SaveXmlFile(document, "core.xml"));
    EXPECT_EQ(document.ErrorId(), 2);
    EXPECT_EQ(document.ErrorDesc().rfind(c.reason, 0), 0u) << "[" << document.ErrorDesc() << "]";
    EXPECT_FALSE(document.Error());  // the flag stays as it was
    if (std::string(c.failing) != "dir") {
      EXPECT_EQ(dir.Read("core.xml"), "old");
    }
    EXPECT_EQ(dir.Exists("core.xml.pending"), c.companionLeft);
  }
}

// The directory's sync comes after the rename: when it fails, the file is
// replaced but the save does not count as done. A file system that has no
// sync for the file (EINVAL) fails neither sync.
TEST_F(XmlFile, ASyncAfterTheRenameFailsTheSaveAndEinvalFailsNoSync) {
  const struct {
    const char* failing;
    int error;
    bool saved;
    const char* reason;
  } cases[] = {
      {"syncDirectory", EIO, false, "directory sync error 5 - Input/output error"},
      {"syncDirectory", EINVAL, true, ""},
      {"sync", EINVAL, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " " + std::to_string(c.error));
    WorkingDirectory dir;
    dir.Write("core.xml", "old");
    XmlDocument document;
    ASSERT_TRUE(document.Parse("<?xml ?><Ovix Delta=\"0\"/>"));
    FilesSpy spy;
    spy.Fail(c.failing, c.error);
    EXPECT_EQ(SaveXmlFile(document, "core.xml"), c.saved);
    EXPECT_EQ(document.ErrorDesc(), c.reason);
    EXPECT_EQ(dir.Read("core.xml"), "<?xml ?>\n<Ovix Delta=\"0\" />\n");
    EXPECT_FALSE(dir.Exists("core.xml.pending"));
  }
}

// What stands where the companion goes and is not a regular file was not
// written by a save: the save removes it without following it and saves as
// always; the load removes it, says so, and loads the file itself.
TEST_F(XmlFile, ACompanionPlantedAsSomethingElseIsRemovedNotFollowed) {
  namespace fs = std::filesystem;
  const std::string planted[] = {"a link to a document", "a dangling link", "a FIFO",
                                 "an empty directory"};
  for (const std::string& what : planted) {
    SCOPED_TRACE(what);
    for (const bool saving : {true, false}) {
      SCOPED_TRACE(saving ? "save" : "load");
      WorkingDirectory dir;
      dir.Write("core.xml", "<old/>");
      dir.Write("elsewhere.xml", "<elsewhere/>");
      const fs::path companion = dir.path() / "core.xml.pending";
      if (what == "a link to a document") {
        fs::create_symlink(dir.path() / "elsewhere.xml", companion);
      } else if (what == "a dangling link") {
        fs::create_symlink(dir.path() / "missing.xml", companion);
      } else if (what == "a FIFO") {
        ASSERT_EQ(mkfifo(companion.c_str(), 0600), 0);
      } else {
        fs::create_directory(companion);
      }
      XmlDocument document;
      if (saving) {
        ASSERT_TRUE(document.Parse("<?xml ?><new/>"));
        EXPECT_TRUE(SaveXmlFile(document, "core.xml")) << document.ErrorDesc();
        EXPECT_EQ(dir.Read("core.xml"), "<?xml ?>\n<new />\n");
      } else {
        std::string removed;
        ASSERT_TRUE(LoadXmlFile(document, "core.xml", &removed));
        EXPECT_NE(document.tree().FirstChildElement("old"), nullptr);
        EXPECT_EQ(removed, "core.xml.pending");
        EXPECT_EQ(dir.Read("core.xml"), "<old/>");
      }
      EXPECT_FALSE(fs::is_symlink(dir.path() / "core.xml"));
      EXPECT_FALSE(dir.Exists("core.xml.pending"));
      EXPECT_EQ(dir.Read("elsewhere.xml"), "<elsewhere/>");
      EXPECT_FALSE(dir.Exists("missing.xml"));
    }
  }
}

// core.xml as a symbolic link to a file elsewhere (a read-only root): the
// save writes the companion beside the file the links lead to and renames
// it onto that file; the load promotes a companion found there. The links
// stay.
TEST_F(XmlFile, ALinkedFileIsSavedAndLoadedWhereTheLinkLeads) {
  namespace fs = std::filesystem;
  const struct {
    const char* label;
    std::string link;  // core.xml's link text; "chain": two links
  } cases[] = {
      {"relative", "data/core.xml"},
      {"absolute", ""},  // dir/data/core.xml
      {"a chain of two", "chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkingDirectory dir;
    fs::create_directory(dir.path() / "data");
    dir.Write("data/core.xml", "<old/>");
    if (std::string(c.link) == "chain") {
      fs::create_symlink("data/middle.xml", dir.path() / "core.xml");
      fs::create_symlink("core.xml", dir.path() / "data" / "middle.xml");
    } else {
      fs::create_symlink(c.link.empty() ? dir.path() / "data" / "core.xml" : fs::path(c.link),
                         dir.path() / "core.xml");
    }
    XmlDocument document;
    ASSERT_TRUE(document.Parse("<?xml ?><saved/>"));
    ASSERT_TRUE(SaveXmlFile(document, "core.xml")) << document.ErrorDesc();
    EXPECT_TRUE(fs::is_symlink(dir.path() / "core.xml"));
    EXPECT_EQ(dir.Read("data/core.xml"), "<?xml ?>\n<saved />\n");
    EXPECT_FALSE(dir.Exists("core.xml.pending"));
    EXPECT_FALSE(dir.Exists("data/core.xml.pending"));

    // A save cut short after its companion was complete.
    dir.Write("data/core.xml.pending", "<?xml ?><pending/>");
    XmlDocument loaded;
    ASSERT_TRUE(LoadXmlFile(loaded, "core.xml"));
    EXPECT_NE(loaded.tree().FirstChildElement("pending"), nullptr);
    EXPECT_EQ(dir.Read("data/core.xml"), "<?xml ?><pending/>");
    EXPECT_FALSE(dir.Exists("data/core.xml.pending"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "core.xml"));
    // A companion beside the link is not the file's.
    dir.Write("core.xml.pending", "<?xml ?><beside/>");
    ASSERT_TRUE(LoadXmlFile(loaded, "core.xml"));
    EXPECT_NE(loaded.tree().FirstChildElement("pending"), nullptr);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "core.xml"));
  }
}

// A link to a file that is not there: the load finds nothing, as without
// the link; the save creates the file where the link leads when its
// directory is there, and otherwise fails as a save does. The link stays.
TEST_F(XmlFile, ADanglingLinkLoadsNothingAndIsSavedThroughWhenItCanBe) {
  namespace fs = std::filesystem;
  fs::create_symlink("data/core.xml", dir_.path() / "core.xml");
  XmlDocument document;
  EXPECT_FALSE(LoadXmlFile(document, "core.xml"));
  EXPECT_EQ(document.ErrorId(), 2);
  EXPECT_EQ(document.ErrorDesc(), "Failed to open file");

  ASSERT_TRUE(document.Parse("<?xml ?><saved/>"));
  EXPECT_FALSE(SaveXmlFile(document, "core.xml"));
  EXPECT_EQ(document.ErrorDesc(), "create error 2 - No such file or directory");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "core.xml"));
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));

  fs::create_directory(dir_.path() / "data");
  ASSERT_TRUE(SaveXmlFile(document, "core.xml")) << document.ErrorDesc();
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "core.xml"));
  EXPECT_EQ(dir_.Read("data/core.xml"), "<?xml ?>\n<saved />\n");
  XmlDocument loaded;
  ASSERT_TRUE(LoadXmlFile(loaded, "core.xml"));
  EXPECT_NE(loaded.tree().FirstChildElement("saved"), nullptr);
}

TEST_F(XmlFile, SavesOfOneNameAreSerialised) {
  // Two threads saving the same name at once: each save is whole.
  XmlDocument a, b;
  ASSERT_TRUE(a.Parse("<a>" + std::string(100000, 'a') + "</a>"));
  ASSERT_TRUE(b.Parse("<b>" + std::string(100000, 'b') + "</b>"));
  for (int round = 0; round < 20; ++round) {
    std::thread other([&] { EXPECT_TRUE(SaveXmlFile(b, "core.xml")); });
    EXPECT_TRUE(SaveXmlFile(a, "core.xml"));
    other.join();
    XmlDocument loaded;
    ASSERT_TRUE(LoadXmlFile(loaded, "core.xml"));
    EXPECT_TRUE(loaded.tree().FirstChildElement("a") != nullptr ||
                loaded.tree().FirstChildElement("b") != nullptr);
  }
}

}  // namespace
}  // namespace configtest
