// plugin-info run as a program on copies of the test plugin configured
// through plugin-cfg files, and on broken libraries: its report, the order
// in which it drives the plugin, --event, --feed and the --verify and
// --strict exit codes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_api/dvr_plugin.h"
#include "tests/support/files.h"
#include "tests/support/program.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

// A working directory with plugin libraries and their plugin-cfg files; the
// test plugin journals its calls in journal.txt there.
class PluginDir {
 public:
  // The empty subdirectory puts the library straight into the working directory, so a test can
  // pass its bare file name to Run. The settings go to plugin-cfg under the same name.
  void AddPlugin(const std::string& name, const std::string& settings,
                 const std::string& variant = "testplugin") {
    AddTestPlugin(dir_, "", name, settings, variant);
  }
  void WriteFile(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a later Run starts the program.
    std::ofstream(dir_ / name) << content;
  }

  // The run uses this directory as its working directory, because the library names, plugin-cfg
  // and journal.txt are all relative to it. The program is marked as built for the target, so a
  // cross build starts it through the emulator.
  ProgramResult Run(const std::vector<std::string>& args) const {
    ProgramRun run;
    run.argv = {PLUGIN_INFO};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.dir = dir_;
    run.target = true;
    return RunProgram(run);
  }

  // The test plugin's journal lines whose "<what>" is `what`, without the
  // file name.
  std::vector<std::string> Journaled(const std::string& what) const {
    std::vector<std::string> lines;
    for (const std::string& line : JournalLines(dir_)) {
      const size_t at = line.find(' ');
      // The space after `what` is part of the comparison, so a longer word with the same beginning
      // does not match. For "rec.so Write size=..." the first space is at 6, the six characters
      // from 7 on are "Write ", and the line is kept from 7 on.
      if (line.compare(at + 1, what.size() + 1, what + " ") == 0)
        lines.push_back(line.substr(at + 1));
    }
    return lines;
  }

  // The test plugin's calls, "<what>" of each journal line in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const std::string& line : JournalLines(dir_)) {
      std::istringstream words(line);
      std::string plugin, what;
      // Extraction splits at white space, so the second word is the call's name whatever follows
      // it.
      words >> plugin >> what;
      calls.push_back(what);
    }
    return calls;
  }

  const fs::path& path() const { return dir_; }

 private:
  // Must stay declared before dir_: members are initialised in the order of declaration, and dir_
  // takes its value from this one. The directory is removed with the PluginDir, so each object
  // starts with no journal and no settings.
  ScratchDirectory scratch_{"plugin-info-"};
  fs::path dir_ = scratch_.path();
};

// Follows one fully configured plugin through a whole run. The settings fix its ID, masks and
// abilities, make Load send a level query and a log line, and make the worker wait for Close
// before it sends a frame. The report and the journal are then checked against each other's view
// of the same run.
TEST(PluginInfoReport, SaysWhatTheHostMakesOfAConfiguredPlugin) {
  PluginDir dir;
  dir.AddPlugin("Cam.Main.so",
                "id 0x00230005\n"
                "masks 0x2000000 0 0 0 0 0 0x2000002 0 0\n"
                "worker 1\nreads 1\nwrites 1\ndefault_log_level 25\n"
                "load query\nload log 25 hello world\n"
                "worker wait_close\nworker event 0x1 0x1000000 64 1\n");
  const ProgramResult run = dir.Run({"Cam.Main.so"});
  ASSERT_EQ(run.exitCode, 0) << run.output;

  EXPECT_EQ(run.Line("provider name"), "cam.main");
  EXPECT_EQ(run.Line("exports"), "Load Unload Open Close Read Write Seek IOCTL");
  EXPECT_EQ(run.Line("does not export"), "-");
  EXPECT_EQ(run.Line("ID"), "0x00230005");
  // The index is the ID shifted right by 16 bits: 0x00230005 gives 0x23, which is 35.
  EXPECT_EQ(run.Line("level index"), "35");
  EXPECT_EQ(run.Line("special ID"), "none");
  EXPECT_EQ(run.Line("host"), "accepts the library");
  EXPECT_EQ(run.Line("mask of class 0x1"), "0x02000000");
  // The seventh mask in the settings belongs to class 0x40, which is bit 6 of the class word; the
  // first belongs to class 0x1.
  EXPECT_EQ(run.Line("mask of class 0x40"), "0x02000002");
  EXPECT_EQ(run.Line("mask of class 0x400"), "0x00000000");
  EXPECT_EQ(run.Line("worker thread"), "yes");
  EXPECT_EQ(run.Line("serves reads"), "yes");
  EXPECT_EQ(run.Line("accepts writes"), "yes");
  // Only the beginning is compared, since the line goes on after the level.
  EXPECT_EQ(run.Line("default log level").rfind("25 (recorded", 0), 0u) << run.output;
  EXPECT_EQ(run.Line("worker thread after Close"), "returned");
  EXPECT_EQ(run.Line("library closed"), "yes");
  // The level query and the log line, one for each "load" line of the settings.
  EXPECT_EQ(run.Line("events sent from Load"), "2");
  EXPECT_TRUE(run.Has("  class 0x40 flags 0x1 provider 0x00230005 (level query, answered -1)\n"))
      << run.output;
  // The length 12 is the 11 characters of "hello world" and one byte more.
  EXPECT_TRUE(
      run.Has("  class 0x40 flags 0x2 provider 0x00230005 len 12 level 25 "
              "\"hello world\"\n"))
      << run.output;
  // The worker's frame, sent once Close has been called.
  EXPECT_EQ(run.Line("events sent after Load"), "1");
  EXPECT_TRUE(run.Has("  class 0x1 flags 0x1000000 provider 0x00230005 len 64 keyFrame 1\n"))
      << run.output;
  EXPECT_FALSE(run.Has("warning:")) << run.output;

  // The host's order: Load first; the worker (which waits for Close) ends
  // before Unload, which comes last; never Open. The worker's IOCTL may
  // begin before or after Close.
  const std::vector<std::string> calls = dir.Calls();
  // Gives the index of the first such call, or calls.size() when there is none. A missing
  // "WorkerDone" would satisfy the first two comparisons below, but then fails the third, because
  // "Unload" has already been expected as the last entry.
  const auto at = [&calls](const char* what) {
    return std::find(calls.begin(), calls.end(), what) - calls.begin();
  };
  // An ASSERT, because front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "Load");
  EXPECT_EQ(calls.back(), "Unload");
  EXPECT_LT(at("IOCTL"), at("WorkerDone"));
  EXPECT_LT(at("Close"), at("WorkerDone"));
  EXPECT_LT(at("WorkerDone"), at("Unload"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Open"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Close"), 1);
}

// Checks the IDs that the report gives a special meaning. Only 0x00470000 also changes how the run
// ends: its library stays open, and the report must say so without a warning.
TEST(PluginInfoReport, NamesTheSpecialIdsAndTheLibrariesTheHostKeeps) {
  const struct {
    const char* id;
    const char* meaning;
    const char* closed;
  } cases[] = {{"0x00060000", "placed first in the table", "yes"},
               {"0x00080000", "taken out first at shutdown", "yes"},
               {"0x00470000", "its library is never closed", "no"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new directory for each ID, because all the cases use the file name p.so and would
    // otherwise share its settings and journal.
    PluginDir dir;
    dir.AddPlugin("p.so", std::string("id ") + c.id + "\n");
    const ProgramResult run = dir.Run({"p.so"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.Line("special ID"), c.meaning);
    EXPECT_EQ(run.Line("library closed"), c.closed);
    EXPECT_FALSE(run.Has("warning:")) << run.output;
  }
}

// The host's verdict on a library and the --verify exit code.
struct Verdict {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest allows there.
  const char* name;
  const char* variant;  // test plugin variant; "" for a file that is no library
  const char* settings;
  // Compared as a whole, including the level in brackets and the file name x.so.
  const char* host;  // the "host:" line
  int verifyExit;
  const char* failure;  // a part of the "verify: failed:" line; "" when it passes
};

// The host's verdict and the --verify result are separate. LoadOnly passes both, while the three
// rows after it are accepted by the host and still fail --verify, because the plugin claims an
// ability whose entry point it does not export. Where the host itself rejects the library,
// --verify always fails with the same general reason. In IdWithBits24To27 the ID shifted right by
// 16 is 0x101, which needs more than eight bits.
const Verdict kVerdicts[] = {
    {"AllEntryPoints", "testplugin", "id 0x00010000\nworker 1\nreads 1\nwrites 1\n",
     "accepts the library", 0, ""},
    {"LoadOnly", "testplugin_loadonly", "id 0x00010000\n", "accepts the library", 0, ""},
    {"WorkerWithoutIOCTL", "testplugin_loadonly", "worker 1\n", "accepts the library", 1,
     "wantsWorkerThread without IOCTL"},
    {"ReadsWithoutRead", "testplugin_loadonly", "reads 1\n", "accepts the library", 1,
     "servesReads without Read"},
    {"WritesWithoutWrite", "testplugin_loadonly", "writes 1\nmasks 0x2000000\n",
     "accepts the library", 1, "acceptsWrites without Write"},
    {"NoLoad", "testplugin_noload", "",
     "rejects the library (level 100): Core: Failed to load plugin: x.so (missing symbol)", 1,
     "the host rejects the library"},
    {"LoadFails", "testplugin", "load_result 3\n",
     "rejects the library (level 100): plugin x.so load returned 3 error 0", 1,
     "the host rejects the library"},
    {"LoadSetsError", "testplugin", "load_error 7\n",
     "rejects the library (level 100): plugin x.so load returned 0 error 7", 1,
     "the host rejects the library"},
    {"IdWithBits24To27", "testplugin", "id 0x01010000\n",
     "rejects the library (level 100): plugin x.so ID 0x01010000 exceeds the log level array "
     "size, set LogLevelArraySize to 0xfff",
     1, "the host rejects the library"},
    {"TheCoresId", "testplugin", "id 0x80000000\n",
     "rejects the library (level 50): plugin x.so ID 0x80000000 already loaded", 1,
     "the host rejects the library"},
};

class PluginInfoVerdict : public ::testing::TestWithParam<Verdict> {};

TEST_P(PluginInfoVerdict, HostLineAndVerifyExitCode) {
  const Verdict& v = GetParam();
  PluginDir dir;
  // The name is fixed because the expected host lines in the table quote x.so.
  dir.AddPlugin("x.so", v.settings, v.variant);
  const ProgramResult run = dir.Run({"--verify", "x.so"});
  EXPECT_EQ(run.exitCode, v.verifyExit) << run.output;
  EXPECT_EQ(run.Line("host"), v.host) << run.output;
  if (v.verifyExit == 0) {
    EXPECT_TRUE(run.Has("verify: passed\n")) << run.output;
  } else {
    // The table's text has to follow "verify: failed: " directly, but the line may go on after it.
    EXPECT_TRUE(run.Has(std::string("verify: failed: ") + v.failure)) << run.output;
  }
}

// Each row becomes a test of its own, for example
// Libraries/PluginInfoVerdict.HostLineAndVerifyExitCode/NoLoad, so that a single verdict can be
// run with a filter.
INSTANTIATE_TEST_SUITE_P(Libraries, PluginInfoVerdict, ::testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's checks of who else could change the library and its
// directories: x.so in the working directory, or in its plugins/ (whose
// parent then counts as the executable's directory).
struct TrustCase {
  const char* name;
  // Relative to the working directory; "" puts x.so directly into it.
  const char* subdir;
  // Spoils one thing; the file or directory the refusal names ("" when the
  // library passes).
  std::string (*arrange)(const fs::path& dir);
};

// Each row changes one mode with chmod, which sets the bits exactly as given, whatever the umask
// is. The expected path is made canonical because the refusal names the resolved path, which
// differs from dir when the temporary directory is reached through a symbolic link.
const TrustCase kTrustCases[] = {
    {"WorldWritableLibrary", "",
     [](const fs::path& dir) {
       chmod((dir / "x.so").c_str(), 0666);
       return fs::canonical(dir / "x.so").string();
     }},
    {"WorldWritableDirectoryAboveThePluginsDirectory", "plugins",
     [](const fs::path& dir) {
       // Neither the library nor plugins/ is touched here; the directory one level up is enough
       // for a refusal.
       chmod(dir.c_str(), 0777);
       return fs::canonical(dir).string();
     }},
    {"StickyWorldWritablePluginsDirectory", "plugins",
     [](const fs::path& dir) {
       // In a directory with the sticky bit, an entry can be renamed or removed only by its owner,
       // the directory's owner or a privileged user. The host accepts that, so the empty string
       // asks for a pass.
       chmod((dir / "plugins").c_str(), 01777);
       return std::string();
     }},
};

class PluginInfoTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(PluginInfoTrust, RefusesWhatTheHostRefusesWithoutLoadingIt) {
  const TrustCase& c = GetParam();
  PluginDir dir;
  // Called directly because PluginDir::AddPlugin has no way to choose a subdirectory.
  AddTestPlugin(dir.path(), c.subdir, "x.so", "id 0x00010000\n");
  // Comes after the copy, since it changes the mode of files and directories that must already
  // exist, and before the run that is to notice the change.
  const std::string at = c.arrange(dir.path());
  // An empty subdir leaves plain "x.so"; otherwise the argument is "plugins/x.so".
  const ProgramResult run = dir.Run({"--verify", (fs::path(c.subdir) / "x.so").string()});
  if (at.empty()) {
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.Line("host"), "accepts the library");
    return;
  }
  const std::string line = "Core: Refused plugin 'x.so': " + at + " is writable by other users";
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(run.Line("host"), "rejects the library (level 50): " + line);
  EXPECT_TRUE(run.Has("verify: failed: the host rejects the library: " + line)) << run.output;
  // The test plugin journals its Load, so an empty journal shows that the refusal came before any
  // entry point was called.
  EXPECT_TRUE(dir.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Libraries, PluginInfoTrust, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A rejected library is still a successful report: the plain run exits with 0, and only --verify
// turns the rejection into 1.
TEST(PluginInfoBroken, AFileThatIsNoLibraryIsRejectedWithTheLoadersReason) {
  PluginDir dir;
  dir.WriteFile("notes.so", "this is not an ELF file\n");
  const ProgramResult report = dir.Run({"notes.so"});
  EXPECT_EQ(report.exitCode, 0) << report.output;
  // What follows the prefix is the loader's own wording, which differs between systems, so it is
  // not compared.
  EXPECT_EQ(report.Line("host").rfind("rejects the library (level 100): Core: Failed to load "
                                      "plugin 'notes.so': ",
                                      0),
            0u)
      << report.output;
  // "<missing>" is what Line answers when the report has no such line at all.
  EXPECT_EQ(report.Line("exports"), "<missing>");
  EXPECT_EQ(dir.Run({"--verify", "notes.so"}).exitCode, 1);
}

// Load sends a log line and then returns 2, so the host rejects a library whose code has already
// run. The event it sent is still counted.
TEST(PluginInfoBroken, ARejectedLibraryIsNeitherClosedNorUnloaded) {
  PluginDir dir;
  dir.AddPlugin("x.so", "worker 1\nload_result 2\nload log 50 starting\n");
  const ProgramResult run = dir.Run({"x.so"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.Line("events sent from Load"), "1");
  std::vector<std::string> calls;
  for (const std::string& what : dir.Calls()) {
    // "sent" entries are left out, so that only the calls made into the plugin remain. Besides
    // Close and Unload, this also rules out an IOCTL call, although the settings ask for a worker.
    if (what != "sent") calls.push_back(what);
  }
  EXPECT_EQ(calls, std::vector<std::string>{"Load"});
}

TEST(PluginInfoBroken, AWorkerThatOutlivesCloseFailsVerify) {
  PluginDir dir;
  // The worker sleeps for ten minutes, against a --worker-wait of half a second. That is also
  // longer than RunProgram's three minutes, so if plugin-info waited for the thread to finish, the
  // run would be killed and give -1 instead of 1.
  dir.AddPlugin("x.so", "worker 1\nworker sleep_ms 600000\n");
  const ProgramResult run = dir.Run({"--verify", "--worker-wait", "0.5", "x.so"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(run.Line("worker thread after Close"), "still inside IOCTL code 1");
  EXPECT_TRUE(run.Has("warning: IOCTL code 1 had not returned after Close")) << run.output;
  EXPECT_TRUE(run.Has("verify: failed: IOCTL code 1 did not return after Close")) << run.output;
  // Nothing is unloaded under a thread that is still inside the library.
  const std::vector<std::string> calls = dir.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Unload"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Close"), 1);
}

// A video plugin fed four frames of 64 bytes, keeping (or not) and
// releasing them in different places.
struct FeedCase {
  const char* name;
  const char* settings;  // after "id 0x00230005\nwrites 1\nmasks 0x2000000\n"
  // Kept, released and held are compared as text with the report's lines; the held payloads are
  // the kept ones less the released ones.
  const char* kept;
  const char* released;
  const char* held;  // the "fed payloads still held after Close" line
  int verifyExit;
};

// Each run feeds four frames of 64 bytes, so the last row holds 4 - 0 = 4 payloads, or 4 * 64 =
// 256 bytes. Only payloads still held after Close fail --verify; keeping them for a while does
// not, whichever thread releases them.
const FeedCase kFeedCases[] = {
    {"NotKept", "", "0", "0", "0 (0 bytes)", 0},
    // Released from the plugin's worker thread once it has been closed.
    {"KeptAndReleasedByTheWorker", "keep 1\nworker 1\nworker wait_close\nworker release_kept\n",
     "4", "4", "0 (0 bytes)", 0},
    // Released inside the very Write that keeps it.
    {"ReleasedWithinWrite", "keep 1\nwrite release_kept\n", "4", "4", "0 (0 bytes)", 0},
    {"KeptAndNeverReleased", "keep 1\n", "4", "0", "4 (256 bytes)", 1},
};

class PluginInfoFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(PluginInfoFeed, CountsDeliveriesKeepsAndReleases) {
  const FeedCase& c = GetParam();
  PluginDir dir;
  // The case's lines are added after the common ones, which make the plugin accept writes and give
  // class 0x1 the mask that the fed frames need.
  dir.AddPlugin("rec.so", std::string("id 0x00230005\nwrites 1\nmasks 0x2000000\n") + c.settings);
  // --feed takes a class, the flags and a count; --size sets the payload length of each event.
  const ProgramResult run =
      dir.Run({"--verify", "--feed", "0x1", "0x1000000", "4", "--size", "64", "rec.so"});
  EXPECT_EQ(run.exitCode, c.verifyExit) << run.output;
  EXPECT_EQ(run.Line("Open"), "returned 0") << run.output;
  EXPECT_EQ(run.Line("fed events delivered"), "4") << run.output;
  EXPECT_EQ(run.Line("fed events kept"), c.kept) << run.output;
  EXPECT_EQ(run.Line("fed payloads released"), c.released) << run.output;
  EXPECT_EQ(run.Line("fed payloads still held after Close"), c.held) << run.output;
  if (c.verifyExit == 0) {
    EXPECT_TRUE(run.Has("verify: passed\n")) << run.output;
  } else {
    // The numbers are written out because only KeptAndNeverReleased gets here; another failing row
    // would need its own text.
    EXPECT_TRUE(
        run.Has("verify: failed: the plugin still holds 4 fed payloads (256 bytes) after Close: "
                "it kept 4 and released 0"))
        << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginInfoFeed, ::testing::ValuesIn(kFeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the three journaled writes word for word, and then the complete sequence of calls, so
// an extra call fails as surely as a missing one.
TEST(PluginInfoFeedRecords, WritesComeAfterOpenAndBeforeCloseAsTheDispatchLoopMakesThem) {
  PluginDir dir;
  dir.AddPlugin("rec.so", "id 0x00230005\nwrites 1\nmasks 0x2000000\n");
  const ProgramResult run = dir.Run({"--feed", "0x1", "0x1000000", "3", "--size", "10", "rec.so"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The key frame first, as cameras send.
  const std::string frame = "Write size=" + std::to_string(sizeof(_WriteParmsIn)) +
                            " len=10 provider=0xfe0000 type=0x1 flags=0x1000000 level=0 key=";
  EXPECT_EQ(dir.Journaled("Write"),
            (std::vector<std::string>{frame + "1 req=0 text=-", frame + "0 req=0 text=-",
                                      frame + "0 req=0 text=-"}));
  std::vector<std::string> calls = dir.Calls();
  calls.erase(std::remove(calls.begin(), calls.end(), "sent"), calls.end());
  // Without a "worker" line in the settings no IOCTL call is expected either.
  EXPECT_EQ(calls, (std::vector<std::string>{"Load", "Open", "Write", "Write", "Write", "Close",
                                             "Unload"}));
}

// The settings give a mask for class 0x1 only, while the events fed are of class 0x2. Three events
// are asked for and none is delivered, yet --verify passes: a refusal by the masks is no error of
// the plugin.
TEST(PluginInfoFeedRecords, AnEventTheMasksRefuseIsNotWritten) {
  PluginDir dir;
  dir.AddPlugin("rec.so", "writes 1\nmasks 0x2000000\n");
  const ProgramResult run = dir.Run({"--verify", "--feed", "0x2", "0x1000000", "3", "rec.so"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.Line("fed events delivered"),
            "0 (no: no mask of a class in 0x2 holds every bit of m = 0x02000000)");
  EXPECT_TRUE(dir.Journaled("Write").empty());
}

TEST(PluginInfoEvents, DeliveryAndReadRequestVerdicts) {
  PluginDir dir;
  // Write: video frames (class 0x1). Read requests: class 0x4 with flag 24
  // (m = 0x00800000 under the request rule).
  dir.AddPlugin("rec.so", "writes 1\nreads 1\nmasks 0x2000000 0 0x800000 0 0 0 0 0 0\n");
  // Seven --event pairs of class and flags in one run; each gets a delivery line and a read
  // request line.
  const ProgramResult run = dir.Run(
      {"--event", "0x1",     "0x1000000", "--event",   "0x4",     "0x1000000", "--event", "0x2",
       "0",       "--event", "0x2",       "0x1000000", "--event", "0x100",     "0",       "--event",
       "0x200",   "0",       "--event",   "0x40",      "0x1",     "rec.so"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // A mask matches when it holds every bit of m. Flags 0x1000000 give m = 0x02000000 for a
  // delivery but 0x00800000 for a read request, so the mask of class 0x1 takes only the first and
  // that of class 0x4 only the second. With m = 0 no bit can be lacking, so even a mask of 0
  // matches. Class 0x100 is refused as a request even then.
  const struct {
    const char* event;
    const char* delivery;
    const char* request;
  } cases[] = {
      {"class 0x1 flags 0x1000000", "yes, through Write (m = 0x02000000)",
       "no: no mask of a class in 0x1 holds every bit of m = 0x00800000"},
      {"class 0x4 flags 0x1000000",
       "no: no mask of a class in 0x4 holds every bit of m = "
       "0x02000000",
       "yes, to Read on a request thread (m = 0x00800000)"},
      // A mask of 0 takes the events whose flags are 0.
      {"class 0x2 flags 0x0", "yes, through Write (m = 0x00000000)",
       "yes, to Read on a request thread (m = 0x00000000)"},
      {"class 0x2 flags 0x1000000",
       "no: no mask of a class in 0x2 holds every bit of m = 0x02000000",
       "no: no mask of a class in 0x2 holds every bit of m = 0x00800000"},
      {"class 0x100 flags 0x0", "yes, through IOCTL code 2 (every plugin but the sender)",
       "no: no mask of a class in 0x100 holds every bit of m = 0x00000000"},
      {"class 0x200 flags 0x0", "no: the core handles this event itself",
       "no: the core handles this event itself"},
      {"class 0x40 flags 0x1", "no: the core answers a level query itself",
       "no: no mask of a class in 0x40 holds every bit of m = 0x00000001"},
  };
  for (const auto& c : cases) {
    // Flags given as "0" are reported as 0x0. Line looks for the key with ": " after it, so "flags
    // 0x0" cannot match the line of another event with longer flags.
    EXPECT_EQ(run.Line(std::string("delivery of ") + c.event), c.delivery) << c.event;
    EXPECT_EQ(run.Line(std::string("read request of ") + c.event), c.request) << c.event;
  }
}

TEST(PluginInfoEvents, NothingReachesAPluginThatTakesNothingOrIsRejected) {
  PluginDir dir;
  // The masks of classes 0x1 and 0x2 hold every bit, so they cannot be the reason for the refusal;
  // what is lacking is the writes and reads settings.
  dir.AddPlugin("idle.so", "masks 0xFFFFFFFF 0xFFFFFFFF\n");
  // Takes everything as far as its settings go, but its ID has bit 25 set, and the host's
  // rejection outweighs the rest.
  dir.AddPlugin("bad.so", "id 0x02000000\nwrites 1\nreads 1\nmasks 0xFFFFFFFF\n");
  const ProgramResult idle = dir.Run({"--event", "0x1", "0x1000000", "idle.so"});
  EXPECT_EQ(idle.Line("delivery of class 0x1 flags 0x1000000"),
            "no: the plugin does not accept writes");
  EXPECT_EQ(idle.Line("read request of class 0x1 flags 0x1000000"),
            "no: the plugin does not serve reads");
  const ProgramResult bad = dir.Run({"--event", "0x1", "0x1000000", "bad.so"});
  EXPECT_EQ(bad.Line("delivery of class 0x1 flags 0x1000000"), "no: the host rejects the library");
}

TEST(PluginInfoWarnings, ThePluginsMistakesAreNamed) {
  PluginDir dir;
  // Each setting plants one mistake: an ID that shares index 8 with 0x00080000, a mask with bit
  // 24, a first video frame whose last value (the key frame mark) is 0, and a request sent from
  // Load without a provider ID.
  dir.AddPlugin("cam.so",
                "id 0x00080001\nwrites 1\nmasks 0x1000000\n"
                "load event 0x1 0x1000000 32 0\n"
                "load request 9 0x4 0 0\n",
                "testplugin");
  const ProgramResult run = dir.Run({"--verify", "cam.so"});
  EXPECT_EQ(run.exitCode, 0) << run.output;  // warnings do not fail --verify
  for (const char* warning : {
           "warning: the mask of class 0x1 (0x01000000) has bit 24 set",
           "warning: ID 0x00080001 shares level index 8 with 0x00080000 but is not it",
           "warning: the first video frame is not a key frame",
           "warning: an event of class 0x4 was sent from Load with providerID 0",
       }) {
    EXPECT_TRUE(run.Has(warning)) << warning << "\n" << run.output;
  }
}

// A mask that can never match warns; --strict makes that fail --verify.
TEST(PluginInfoWarnings, StrictFailsVerifyOnAWarning) {
  PluginDir dir;
  // Bit 24 is the flag as an event carries it, but such an event is compared as m = 0x02000000,
  // which is bit 25. The mask therefore looks right and still takes no frame.
  dir.AddPlugin("cam.so", "writes 1\nmasks 0x1000000\n");
  const ProgramResult plain = dir.Run({"--verify", "cam.so"});
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  // --verify is not given here: --strict alone already prints a verify line and sets the exit
  // code.
  const ProgramResult strict = dir.Run({"--strict", "cam.so"});
  EXPECT_EQ(strict.exitCode, 1) << strict.output;
  EXPECT_TRUE(strict.Has("warning: the mask of class 0x1 (0x01000000) has bit 24 set"))
      << strict.output;
  EXPECT_TRUE(strict.Has("verify: failed: --strict: each warning above fails")) << strict.output;

  // The same settings with bit 25 in the mask raise no warning, which shows that --strict fails
  // because of the warning and not by itself.
  dir.AddPlugin("clean.so", "writes 1\nmasks 0x2000000\n");
  const ProgramResult clean = dir.Run({"--strict", "clean.so"});
  EXPECT_EQ(clean.exitCode, 0) << clean.output;
}

TEST(PluginInfoWarnings, AWorkerThatReturnsBeforeCloseIsNamed) {
  PluginDir dir;
  // With no "worker" action after it, this starts a worker that has nothing to wait for and
  // returns from IOCTL before Close.
  dir.AddPlugin("x.so", "worker 1\n");
  // Time enough for the thread to start and return, under an emulator too.
  const ProgramResult run = dir.Run({"--verify", "--run-for", "2", "x.so"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(run.Has("warning: the worker thread (IOCTL code 1) returned before Close"))
      << run.output;
}

// Exit code 2 sets wrong usage apart from 1, a failed --verify. The cases are no library at all,
// --event without its flags, an unknown option, two libraries, --feed without its count, and
// --size without --feed. None of the named files is created, so the arguments alone must decide.
TEST(PluginInfoUsage, WrongArgumentsExitWithTwo) {
  PluginDir dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--event", "0x1", "a.so"},
                                             {"--bogus", "a.so"},
                                             {"a.so", "b.so"},
                                             {"--feed", "0x1", "0x1000000", "a.so"},
                                             {"--size", "8", "a.so"}}) {
    EXPECT_EQ(dir.Run(args).exitCode, 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace coretest
