// A save cut short at any step, as a crash would: the next load finds the
// old document or the new one, complete, never a mix and never nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "config/xml_store.h"
#include "tests/config/config_fixture.h"

namespace configtest {
namespace {

// Which document the next load finds: "old", "new", or what went wrong.
std::string LoadedAfterCrash(const char* step, bool partial) {
  WorkingDirectory dir;
  XmlDocument old;
  EXPECT_TRUE(old.Parse("<?xml ?><Ovix Delta=\"0\"><Old/></Ovix>"));
  EXPECT_TRUE(SaveXmlFile(old, "core.xml"));
  XmlDocument fresh;
  EXPECT_TRUE(
      fresh.Parse("<?xml ?><Ovix Delta=\"0\"><New>" + std::string(20000, 'n') + "</New></Ovix>"));

  const pid_t child = fork();
  if (child == 0) {
    FilesSpy spy;
    spy.ExitAfter(step, partial);
    SaveXmlFile(fresh, "core.xml");
    _exit(1);  // the step was never reached
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the step was not reached";

  XmlDocument loaded;
  if (!LoadXmlFile(loaded, "core.xml")) return "nothing loads: " + loaded.ErrorDesc();
  const TiXmlElement* ovix = loaded.tree().FirstChildElement("Ovix");
  if (ovix == nullptr) return "no Ovix";
  if (ovix->FirstChildElement("Old") != nullptr) return "old";
  const TiXmlElement* added = ovix->FirstChildElement("New");
  if (added != nullptr && added->GetText() != nullptr &&
      std::string(added->GetText()) == std::string(20000, 'n')) {
    return "new";
  }
  return "a mix";
}

TEST(CrashDuringSave, TheNextLoadFindsTheOldOrTheNewDocument) {
  const struct {
    const char* step;
    bool partial;
    const char* expected;
  } cases[] = {
      {"create", false, "old"},
      {"write", true, "old"},
      {"write", false, "old"},
      // From the flush on the companion is complete: the next load takes it.
      {"flush", false, "new"},
      {"sync", false, "new"},
      {"close", false, "new"},
      {"rename", false, "new"},
      {"syncDirectory", false, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.partial ? " (half written)" : ""));
    EXPECT_EQ(LoadedAfterCrash(c.step, c.partial), c.expected);
  }
}

}  // namespace
}  // namespace configtest
