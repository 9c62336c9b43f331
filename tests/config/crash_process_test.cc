// The real core killed in the middle of its saves of core.xml, then started
// again: at every step of a save in turn (the kill_at_step preload library
// ends it at a chosen file call), and at random moments while a plugin sends
// update after update for it to save. The file the next start loads is
// always the old document or a complete new one: never a mix, never
// nothing, never a parse error. The steps are killed again with core.xml a
// symbolic link to a file in another directory, which then takes the saves
// while the link stays.
//
// Every document the core writes here names the same three plugins; their
// log levels spell a serial number, so that each save's document differs
// from the one before and old and new are told apart.
//
// CORE_CRASH_RUNS=N sets the number of random kills (a longer soak run).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/xml_store.h"
#include "tests/config/preload.h"
#include "tests/support/core_process.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStarted = "successfully started core version";
constexpr const char* kLoadFailure = "Failed to load";
// The plugins whose levels spell the serial, most significant first; the
// last one sends the updates.
constexpr int kPluginIds[] = {0x00040000, 0x00050000, 0x00060000};
constexpr const char* kPluginNames[] = {"a.so", "b.so", "c.so"};
constexpr int kCoreId = static_cast<int>(0x80000000u);
constexpr int kLevels = 101;  // 0 to 100

std::vector<int> LevelsOf(int serial) {
  return {serial / (kLevels * kLevels) % kLevels, serial / kLevels % kLevels, serial % kLevels};
}

// A configuration update that sets the levels of `serial`.
std::string UpdateFor(int serial) {
  std::string update = "<Update Delta=\"1\"><Modules><Module>";
  const std::vector<int> levels = LevelsOf(serial);
  for (size_t i = 0; i < levels.size(); ++i) {
    update += "<Plugin ID=\"" + std::to_string(kPluginIds[i]) + "\" LogLevel=\"" +
              std::to_string(levels[i]) + "\"/>";
  }
  return update + "</Module></Modules></Update>";
}

// The sender's settings: the updates of `serials`, sent from `hook`.
std::string SenderSettings(const std::string& hook, const std::vector<int>& serials) {
  std::string settings = "id " + std::to_string(kPluginIds[2]) + "\n";
  if (hook == "worker") settings += "worker 1\n";
  for (const int serial : serials) settings += hook + " config " + UpdateFor(serial) + "\n";
  return settings;
}

void AddPlugins(CoreProcess& core, const std::string& senderSettings) {
  for (int i = 0; i < 2; ++i) {
    core.AddPlugin(kPluginNames[i], "id " + std::to_string(kPluginIds[i]) + "\n");
  }
  core.AddPlugin(kPluginNames[2], senderSettings);
}

// A document in the form the core writes, with the levels of `serial` and
// `version` as the core module's version.
std::string CoreDocument(int serial, const std::string& version) {
  auto plugin = [](int id, const std::string& file, int level) {
    return "<Plugin ID=\"" + std::to_string(id) + "\" Filename=\"" + file +
           "\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"0\" LogLevel=\"" +
           std::to_string(level) + "\" LogLevelDefault=\"-1\"/>";
  };
  std::string text =
      "<?xml ?><Ovix Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\"/>"
      "<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\"><Module ID=\"-2147483648\" "
      "Name=\"Core\" Version=\"" +
      version + "\">" + plugin(kCoreId, "core", 25);
  const std::vector<int> levels = LevelsOf(serial);
  for (size_t i = 0; i < levels.size(); ++i) {
    text += plugin(kPluginIds[i], kPluginNames[i], levels[i]);
  }
  text += "</Module></Modules></Ovix>";
  XmlDocument document;
  EXPECT_TRUE(document.Parse(text));
  return PrintIndented(document.tree());
}

// What a document is: empty `problem` and its serial when it is one the core
// could have written, complete; otherwise what is wrong with it.
struct Document {
  std::string problem;
  int serial = -1;
  bool old = false;  // the core module's version is "old": CoreDocument's
};

// `text` is the file the document was read from.
Document Examine(const XmlDocument& document, const std::string& text) {
  const TiXmlElement* ovix = document.tree().RootElement();
  if (ovix == nullptr || ovix->ValueStr() != "Ovix") return {"no Ovix element"};
  if (PrintIndented(document.tree()) != text) return {"not a whole document as printed"};
  const TiXmlElement* memory = ovix->FirstChildElement("Memory");
  const TiXmlElement* modules = ovix->FirstChildElement("Modules");
  if (memory == nullptr || memory->Attribute("Throttling") == nullptr || modules == nullptr ||
      modules->Attribute("TotalOpenTimeMs") == nullptr) {
    return {"Memory or Modules incomplete"};
  }
  const TiXmlElement* module = modules->FirstChildElement("Module");
  if (module == nullptr || module->Attribute("Version") == nullptr) return {"no core module"};
  std::map<int, int> levels;
  for (const TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin != nullptr;
       plugin = plugin->NextSiblingElement("Plugin")) {
    int id = 0, level = 0, fallback = 0;
    if (plugin->QueryIntAttribute("ID", &id) != TIXML_SUCCESS ||
        plugin->QueryIntAttribute("LogLevel", &level) != TIXML_SUCCESS ||
        plugin->QueryIntAttribute("LogLevelDefault", &fallback) != TIXML_SUCCESS) {
      return {"a Plugin entry is incomplete"};
    }
    levels[id] = level;
  }
  if (levels.size() != 4 || levels.count(kCoreId) == 0) return {"Plugin entries missing"};
  Document found;
  found.serial = 0;
  for (const int id : kPluginIds) {
    if (levels.count(id) == 0) return {"Plugin entries missing"};
    found.serial = found.serial * kLevels + levels[id];
  }
  found.old = std::string(module->Attribute("Version")) == "old";
  return found;
}

// Where core.xml lives: in the run directory, or (`linked`) in data/ with
// a symbolic link core.xml -> data/core.xml in the run directory.
struct Layout {
  bool linked = false;
  // The directory of the file, relative to the run directory.
  std::string where() const { return linked ? "data/" : ""; }
  // Writes the file's `content`, and the link.
  void Place(CoreProcess& core, const std::string& content) const {
    core.WriteFile(where() + "core.xml", content);
    if (linked) fs::create_symlink("data/core.xml", core.dir() / "core.xml");
  }
  // Whether core.xml is still what it was set up to be: the link, or a file.
  bool Kept(const CoreProcess& core) const {
    return fs::is_symlink(core.dir() / "core.xml") == linked;
  }
};

// Where the run directory's files stand after a kill.
struct AfterKill {
  Document loaded;         // what the next start loads
  bool companion = false;  // a companion file was left
  bool promoted = false;   // and the load took it
};

// Loads the run directory's core.xml as the core's next start will, on a
// copy, so that the core itself can still be started on the originals.
AfterKill LoadAsTheNextStart(const fs::path& dir, const Layout& layout = {}) {
  const fs::path scratch = dir / "scratch";
  fs::remove_all(scratch);
  fs::create_directory(scratch);
  AfterKill after;
  for (const char* name : {"core.xml", "core.xml.pending"}) {
    const fs::path file = dir / (layout.where() + name);
    if (fs::exists(fs::symlink_status(file))) fs::copy_file(file, scratch / name);
  }
  after.companion = fs::exists(scratch / "core.xml.pending");
  XmlDocument document;
  const std::string file = (scratch / "core.xml").string();
  if (!LoadXmlFile(document, file)) {
    after.loaded.problem = "nothing loads: " + document.ErrorDesc();
  } else {
    after.loaded = Examine(document, Slurp(file));
  }
  after.promoted = after.companion && !fs::exists(scratch / "core.xml.pending");
  fs::remove_all(scratch);
  return after;
}

// Starts the core on what the last kill left, with no updates, and answers
// the serial of the document it saves at its start; -1 when it reported a
// load failure, did not start and stop cleanly, or saved no whole document.
int SerialAfterRestart(CoreProcess& core, const Layout& layout = {}) {
  core.WriteFile("plugin-cfg/c.so", SenderSettings("open", {}));
  core.Start({.terminal = true});
  const bool started = core.WaitForConsole(kStarted, 30s);
  core.Signal(SIGTERM);
  const int code = core.Wait(30s);
  const std::string console = core.Console();
  if (!started || code != 0 || console.find(kLoadFailure) != std::string::npos) {
    ADD_FAILURE() << "exit " << code << ": " << console << core.Stderr();
    return -1;
  }
  EXPECT_FALSE(fs::exists(core.dir() / (layout.where() + "core.xml.pending")));
  EXPECT_TRUE(layout.Kept(core));
  const std::string text = core.ReadFile("core.xml");
  XmlDocument document;
  const Document saved = document.Parse(text) ? Examine(document, text) : Document{"no parse"};
  EXPECT_EQ(saved.problem, "");
  return saved.serial;
}

struct SaveStep {
  std::string name;
  int lines = -1;  // a write's "\n" count
};

std::vector<SaveStep> ReadSteps(const std::string& text) {
  std::vector<SaveStep> steps;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    SaveStep step;
    step.name = line.substr(0, line.find(' '));
    if (const auto at = line.find("lines="); at != std::string::npos) {
      step.lines = std::stoi(line.substr(at + 6));
    }
    steps.push_back(step);
  }
  return steps;
}

// One kill of the every-step test: CORE_KILL_AT's value and how many saves
// had been renamed into place before it.
struct CrashPoint {
  std::string spec;
  int saved = 0;
};

// The two saves of a start (the start-up save, then the save of one update)
// killed at each of their steps: before each step, after the last, and at
// each write cut short after each of its lines and at its half. The next
// start finds the document of the last save that was renamed into place or
// the complete one of the save that was cut short.
void KillAtEveryStep(const Layout& layout) {
  constexpr int kOld = 1 * kLevels + 2;  // levels 0 1 2, kept by the start-up save
  constexpr int kUpdated = 3 * kLevels + 4;
  const std::string old = CoreDocument(kOld, "old");
  const std::string sender = SenderSettings("open", {kUpdated});

  // The steps, recorded from a start that is not killed.
  std::vector<SaveStep> steps;
  {
    CoreProcess core;
    AddPlugins(core, sender);
    layout.Place(core, old);
    const std::string log = (core.dir() / "steps.txt").string();
    core.Start({.environment = PreloadEnvironment("CORE_SAVE_STEPS=" + log)});
    ASSERT_TRUE(core.WaitUntil(
        [&] {
          std::vector<SaveStep> seen = ReadSteps(core.ReadFile("steps.txt"));
          int closed = 0;
          for (const auto& step : seen) closed += step.name == "close-directory";
          return closed == 2;
        },
        30s))
        << core.ReadFile("steps.txt");
    core.Signal(SIGTERM);
    ASSERT_EQ(core.Wait(30s), 0);
    steps = ReadSteps(core.ReadFile("steps.txt"));
  }
  std::string names;
  for (const auto& step : steps) names += " " + step.name;
  ASSERT_EQ(names,
            " create write flush sync close rename open-directory sync-directory close-directory"
            " create write flush sync close rename open-directory sync-directory "
            "close-directory");

  std::vector<CrashPoint> points;
  int renamed = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    points.push_back({n, renamed});
    if (steps[i].name == "write") {
      for (int line = 1; line < steps[i].lines; ++line) {
        points.push_back({n + "/" + std::to_string(line), renamed});
      }
      points.push_back({n + "/h", renamed});
    }
    if (steps[i].name == "rename") ++renamed;
  }
  points.push_back({std::to_string(steps.size()) + "+", renamed});

  // The document of each number of saves renamed into place.
  const std::vector<std::string> documents = {"old", "start-up save", "update"};
  auto which = [](const Document& document) -> std::string {
    if (!document.problem.empty()) return "corrupt: " + document.problem;
    if (document.old) return document.serial == kOld ? "old" : "old, changed";
    if (document.serial == kOld) return "start-up save";
    return document.serial == kUpdated ? "update" : "unknown serial";
  };

  int corrupt = 0;
  for (const CrashPoint& point : points) {
    SCOPED_TRACE("CORE_KILL_AT=" + point.spec);
    CoreProcess core;
    AddPlugins(core, sender);
    layout.Place(core, old);
    core.Start({.environment = PreloadEnvironment("CORE_KILL_AT=" + point.spec)});
    ASSERT_EQ(core.Wait(30s), 128 + SIGKILL) << "the step was not reached";
    EXPECT_TRUE(layout.Kept(core));

    const AfterKill after = LoadAsTheNextStart(core.dir(), layout);
    const std::string found = which(after.loaded);
    const std::string& before = documents[point.saved];
    const std::string& cut = documents[std::min<size_t>(point.saved + 1, documents.size() - 1)];
    if (found != before && found != cut) {
      ++corrupt;
      ADD_FAILURE() << "found " << found << ", expected " << before << " or " << cut;
    }
    // The real core, started on what was left, loads the same document.
    const int serial = found == "update" ? kUpdated : kOld;
    EXPECT_EQ(SerialAfterRestart(core, layout), serial);
  }
  std::printf("crash points of two saves (%zu steps%s): %zu tried, %d corrupt files found\n",
              steps.size(), layout.linked ? ", core.xml linked" : "", points.size(), corrupt);
}

TEST(CoreKilledDuringSave, AtEveryStepTheNextStartFindsTheOldOrTheNewDocument) {
  KillAtEveryStep({});
}

// core.xml a symbolic link to data/core.xml: the companion is written in
// data/, the saves replace data/core.xml, and a kill anywhere leaves the
// link in place and data/core.xml old or new.
TEST(CoreKilledDuringSave, AtEveryStepWithALinkedCoreXmlTheLinkStaysAndLeadsToTheOldOrTheNew) {
  KillAtEveryStep({.linked = true});
}

// The number of random kills: CORE_CRASH_RUNS, or the tree's default.
int RandomRuns() {
  const char* runs = getenv("CORE_CRASH_RUNS");
  return runs != nullptr && atoi(runs) > 0 ? atoi(runs) : RANDOM_CRASH_RUNS;
}

// Starts again and again in one run directory, each start killed at a
// random moment while a plugin sends updates, which the core saves shortly
// after they come (those of one burst in one save); each start loads what
// the last kill left. At every moment
// core.xml is a complete document; after every kill the next start finds
// one no older than the last core.xml seen before the kill, and no newer
// than the last update sent.
TEST(CoreKilledDuringSave, AtRandomMomentsOfRepeatedSavesTheNextStartFindsACompleteDocument) {
  constexpr int kUpdates = 30;  // per start
  auto serials = [](int run) {
    std::vector<int> list;
    for (int i = 1; i <= kUpdates; ++i) list.push_back(run * kUpdates + i);
    return list;
  };
  auto current = [](CoreProcess& core) {
    XmlDocument document;
    const std::string text = core.ReadFile("core.xml");
    if (!document.Parse(text)) return Document{"core.xml does not parse"};
    return Examine(document, text);
  };

  CoreProcess core;
  AddPlugins(core, SenderSettings("worker", serials(0)));
  // A start that is not killed gives the first document and the moments,
  // counted from the start, when its first update and its last were saved.
  // The kills fall between the two, and a little before.
  using Micros = std::chrono::microseconds;
  const auto begin = std::chrono::steady_clock::now();
  Micros first{-1};
  core.Start();
  ASSERT_TRUE(core.WaitUntil(
      [&] {
        const int serial = current(core).serial;
        const auto now =
            std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - begin);
        if (serial > 0 && first.count() < 0) first = now;
        return serial == kUpdates;
      },
      60s));
  const auto end = std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - begin);
  core.Signal(SIGTERM);
  ASSERT_EQ(core.Wait(30s), 0);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay(first.count() * 3 / 4, end.count());
  const int runs = RandomRuns();
  ASSERT_LT((runs + 1) * kUpdates, kLevels * kLevels * kLevels) << "more serials than levels spell";
  int corrupt = 0, withCompanion = 0, promoted = 0, beforeUpdates = 0;
  int last = kUpdates;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    core.WriteFile("plugin-cfg/c.so", SenderSettings("worker", serials(run)));
    core.Start({.terminal = true});
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    const Document seen = current(core);
    core.Signal(SIGKILL);
    ASSERT_EQ(core.Wait(30s), 128 + SIGKILL);
    EXPECT_EQ(core.Console().find(kLoadFailure), std::string::npos) << core.Console();
    EXPECT_EQ(seen.problem, "") << "core.xml while the core saves";

    const AfterKill after = LoadAsTheNextStart(core.dir());
    withCompanion += after.companion;
    promoted += after.promoted;
    const int serial = after.loaded.serial;
    const bool expected =
        serial == last || (serial > run * kUpdates && serial <= (run + 1) * kUpdates);
    if (!after.loaded.problem.empty() || !expected || serial < seen.serial) {
      ++corrupt;
      ADD_FAILURE() << "after the kill: "
                    << (after.loaded.problem.empty() ? "serial " + std::to_string(serial)
                                                     : after.loaded.problem)
                    << "; before it core.xml had " << seen.serial << ", the last start loaded "
                    << last;
    }
    beforeUpdates += serial == last;
    last = serial;
  }
  // The real core loads what the last kill left.
  EXPECT_EQ(SerialAfterRestart(core), last);
  std::printf(
      "random kills during saves: %d tried (%ld to %ld us after the start), %d left a companion "
      "file (%d "
      "complete, taken by the next load), %d before any update was saved, %d corrupt files "
      "found\n",
      runs, static_cast<long>(first.count() * 3 / 4), static_cast<long>(end.count()), withCompanion,
      promoted, beforeUpdates, corrupt);
}

}  // namespace
}  // namespace coretest
