// Plugin files that others than root and the core's own user could change,
// or whose directories they could, are refused before they are opened; the
// file checked is the file loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/plugin_calls.h"
#include "host/rules.h"
#include "tests/host/host_fixture.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;

// ---- the decision ---------------------------------------------------------

struct StatusCase {
  const char* label;
  mode_t mode;
  uid_t owner;
  gid_t group;
  uid_t coreUser;
  gid_t coreGroup;
  const char* problem;  // "" when nobody else could change it
};

constexpr uid_t kCore = 1000;
constexpr gid_t kCoreGroup = 1001;
constexpr uid_t kOther = 2000;

const StatusCase kStatusCases[] = {
    {"FileOfTheCore", S_IFREG | 0755, kCore, kCoreGroup, kCore, kCoreGroup, ""},
    {"FileOfRoot", S_IFREG | 0644, 0, 0, kCore, kCoreGroup, ""},
    {"FileOfAnotherUser", S_IFREG | 0644, kOther, kCoreGroup, kCore, kCoreGroup,
     "is owned by user 2000"},
    {"FileOfTheCoresUserWhenTheCoreIsRoot", S_IFREG | 0644, kCore, 0, 0, 0,
     "is owned by user 1000"},
    {"WorldWritableFile", S_IFREG | 0646, kCore, kCoreGroup, kCore, kCoreGroup,
     "is writable by other users"},
    {"StickyWorldWritableFile", S_IFREG | 01666, 0, 0, kCore, kCoreGroup,
     "is writable by other users"},
    {"FileWritableByRootsGroup", S_IFREG | 0664, kCore, 0, kCore, kCoreGroup, ""},
    {"FileWritableByTheCoresGroup", S_IFREG | 0664, 0, kCoreGroup, kCore, kCoreGroup, ""},
    {"FileWritableByAnotherGroup", S_IFREG | 0664, kCore, 3000, kCore, kCoreGroup,
     "is writable by other users (group 3000)"},
    {"FileOfAnotherGroupNotWritableByIt", S_IFREG | 0644, kCore, 3000, kCore, kCoreGroup, ""},
    {"WorldWritableDirectory", S_IFDIR | 0777, 0, 0, kCore, kCoreGroup,
     "is writable by other users"},
    {"DirectoryWritableByAnotherGroup", S_IFDIR | 0775, kCore, 3000, kCore, kCoreGroup,
     "is writable by other users (group 3000)"},
    {"StickyWorldWritableDirectory", S_IFDIR | 01777, 0, 0, kCore, kCoreGroup, ""},
    {"StickyDirectoryWritableByAnotherGroup", S_IFDIR | 01775, kCore, 3000, kCore, kCoreGroup, ""},
    {"StickyDirectoryOfAnotherUser", S_IFDIR | 01777, kOther, 0, kCore, kCoreGroup,
     "is owned by user 2000"},
    {"LinkOfTheCore", S_IFLNK | 0777, kCore, 3000, kCore, kCoreGroup, ""},
    {"LinkOfAnotherUser", S_IFLNK | 0777, kOther, kCoreGroup, kCore, kCoreGroup,
     "is owned by user 2000"},
};

class OthersCanWriteCase : public ::testing::TestWithParam<StatusCase> {};

TEST_P(OthersCanWriteCase, SaysWhatIsWrong) {
  const StatusCase& c = GetParam();
  struct stat status {};
  status.st_mode = c.mode;
  status.st_uid = c.owner;
  status.st_gid = c.group;
  const auto problem = host::OthersCanWrite(status, c.coreUser, c.coreGroup);
  EXPECT_EQ(problem.value_or(""), c.problem);
}

INSTANTIATE_TEST_SUITE_P(Status, OthersCanWriteCase, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NameDescriptor, PutsThePathForThatDescriptorOnly) {
  EXPECT_EQ(host::NameDescriptor("/proc/self/fd/1: invalid ELF header", 1, "/p/x.so"),
            "/p/x.so: invalid ELF header");
  EXPECT_EQ(host::NameDescriptor("/proc/self/fd/12: x; /proc/self/fd/1", 1, "/p/x.so"),
            "/proc/self/fd/12: x; /p/x.so");
  EXPECT_EQ(host::NameDescriptor("libdep.so: cannot open", 1, "/p/x.so"), "libdep.so: cannot open");
}

// ---- the table ------------------------------------------------------------

// The one level-50 refusal line of `fileName`, "" when there is none; fails
// the test when there are more.
std::string RefusalOf(TestCore& core, const std::string& fileName) {
  std::vector<std::string> lines;
  for (const LogLine& line : core.Lines()) {
    if (line.text.rfind("Core: Refused plugin '" + fileName + "': ", 0) == 0) {
      EXPECT_EQ(line.level, 50) << line.text;
      lines.push_back(line.text);
    }
  }
  EXPECT_LE(lines.size(), 1u);
  return lines.empty() ? "" : lines.front();
}

std::string Resolved(const fs::path& path) { return fs::canonical(path).string(); }

// p.so in plugins/ (or, for `linked`, a link plugins/p.so to elsewhere/p.so)
// and q.so in protected-plugins/; `arrange` spoils one thing and says what
// the refusal of p.so names ("" when p.so loads).
struct TableCase {
  const char* label;
  bool linked;
  bool needsRoot;  // chown to another user or group
  std::string (*arrange)(const fs::path& dir, const fs::path& file);
  std::vector<std::string> table;
};

const TableCase kTableCases[] = {
    {"WorldWritableFile",
     false,
     false,
     [](const fs::path&, const fs::path& file) {
       chmod(file.c_str(), 0666);
       return Resolved(file) + " is writable by other users";
     },
     {"q.so"}},
    {"FileWritableByTheCoresGroup",
     false,
     false,
     [](const fs::path&, const fs::path& file) {
       EXPECT_EQ(chown(file.c_str(), static_cast<uid_t>(-1), getegid()), 0);
       chmod(file.c_str(), 0664);
       return std::string();
     },
     {"p.so", "q.so"}},
    {"FileWritableByAnotherGroup",
     false,
     true,
     [](const fs::path&, const fs::path& file) {
       EXPECT_EQ(chown(file.c_str(), static_cast<uid_t>(-1), 65534), 0);
       chmod(file.c_str(), 0664);
       return Resolved(file) + " is writable by other users (group 65534)";
     },
     {"q.so"}},
    {"FileOfAnotherUser",
     false,
     true,
     [](const fs::path&, const fs::path& file) {
       EXPECT_EQ(chown(file.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       return Resolved(file) + " is owned by user 65534";
     },
     {"q.so"}},
    {"WorldWritablePluginsDirectory",
     false,
     false,
     [](const fs::path& dir, const fs::path&) {
       chmod((dir / "plugins").c_str(), 0777);
       return (dir / "plugins").string() + " is writable by other users";
     },
     {"q.so"}},
    {"StickyWorldWritablePluginsDirectory",
     false,
     false,
     [](const fs::path& dir, const fs::path&) {
       chmod((dir / "plugins").c_str(), 01777);
       return std::string();
     },
     {"p.so", "q.so"}},
    {"WorldWritableExecutableDirectory",
     false,
     false,
     [](const fs::path& dir, const fs::path&) {
       chmod(dir.c_str(), 0777);
       return dir.string() + " is writable by other users";
     },
     {}},
    {"LinkToAFileInAWorldWritableDirectory",
     true,
     false,
     [](const fs::path& dir, const fs::path&) {
       chmod((dir / "elsewhere").c_str(), 0777);
       return Resolved(dir / "elsewhere") + " is writable by other users";
     },
     {"q.so"}},
    {"LinkToAWorldWritableFile",
     true,
     false,
     [](const fs::path& dir, const fs::path&) {
       chmod((dir / "elsewhere" / "p.so").c_str(), 0666);
       return Resolved(dir / "elsewhere" / "p.so") + " is writable by other users";
     },
     {"q.so"}},
    {"LinkOfAnotherUser",
     true,
     true,
     [](const fs::path&, const fs::path& file) {
       EXPECT_EQ(lchown(file.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       return file.string() + " is owned by user 65534";
     },
     {"q.so"}},
    {"LinkToAFileElsewhere",
     true,
     false,
     [](const fs::path&, const fs::path&) { return std::string(); },
     {"p.so", "q.so"}},
};

class RefusedPlugin : public HostTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(RefusedPlugin, IsNeitherOpenedNorInTheTableAndTheOthersLoad) {
  const TableCase& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::path file = AddPlugin("p.so", "id 0x00010000\n", c.linked ? "elsewhere" : "plugins");
  if (c.linked) {
    fs::create_symlink(file, dir_ / "plugins" / "p.so");
    file = dir_ / "plugins" / "p.so";
  }
  AddPlugin("q.so", "id 0x00020000\n", "protected-plugins");
  const std::string reason = c.arrange(dir_, file);

  LoadPlugins(*core_);

  EXPECT_EQ(TableNames(), c.table);
  if (reason.empty()) {
    EXPECT_EQ(RefusalOf(*core_, "p.so"), "");
    return;
  }
  EXPECT_EQ(RefusalOf(*core_, "p.so"), "Core: Refused plugin 'p.so': " + reason);
  EXPECT_EQ(spy_.OpenCount("p.so"), 0);
  EXPECT_TRUE(Journal("p.so", "Load").empty());
  EXPECT_EQ(core_->IndexOf(0, "Core: Loaded plugin: p.so"), -1);
  EXPECT_TRUE(core_->loadErrors.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPlugin, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the file checked is the file loaded ----------------------------------

// A loader that, just before it opens a library, puts another file in the
// place of the one that was checked: as someone who could rename into the
// directory between a check by path and a load by path.
struct Swap {
  static fs::path from, to;
  static DynamicLoader inner;
  static void Now() {
    if (!from.empty()) std::rename(from.c_str(), to.c_str());
    from.clear();
  }
  static void* Open(const char* path) {
    Now();
    return inner.open(path);
  }
  static void* OpenPrivate(const char* path, std::string& why) {
    Now();
    return inner.openPrivate(path, why);
  }
};
fs::path Swap::from, Swap::to;
DynamicLoader Swap::inner;

class SwappedFile : public HostTest {
 protected:
  // Arms the swap of `file` for a library without Load.
  void SwapBeforeTheLoad(const fs::path& file) {
    Swap::from = AddPlugin("swapped.bin", "", "elsewhere", "testplugin_noload");
    Swap::to = file;
    Swap::inner = Loader();
    Loader().open = Swap::Open;
    Loader().openPrivate = Swap::OpenPrivate;
    armed_ = true;
  }
  ~SwappedFile() override {
    if (!armed_) return;
    Loader().open = Swap::inner.open;
    Loader().openPrivate = Swap::inner.openPrivate;
  }

 private:
  bool armed_ = false;
};

TEST_F(SwappedFile, TheTablePluginLoadedIsTheOneChecked) {
  const fs::path file = AddPlugin("p.so", "id 0x00010000\n");
  SwapBeforeTheLoad(file);

  LoadPlugins(*core_);

  ASSERT_TRUE(Swap::from.empty());  // the swap took place
  EXPECT_EQ(TableNames(), std::vector<std::string>{"p.so"});
  EXPECT_EQ(Journal("p.so", "Load").size(), 1u);
  EXPECT_TRUE(core_->LinesStartingWith("Core: Failed to load plugin").empty());
}

TEST_F(SwappedFile, ThePrivateInstanceIsACopyOfTheFileChecked) {
  const fs::path file = AddPlugin("LogPI.so", "id 0x00110000\n");
  LoadPlugins(*core_);
  ASSERT_EQ(TableNames(), std::vector<std::string>{"LogPI.so"});
  SwapBeforeTheLoad(file);

  PluginInfo side(file.string(), stubEventCallback, HostClock(), dir_.string());

  ASSERT_TRUE(Swap::from.empty());
  EXPECT_EQ(spy_.PrivateOpenCount("LogPI.so"), 1);
  EXPECT_EQ(side.loadCode, 0);
  EXPECT_NE(side.handle, nullptr);
  EXPECT_EQ(Journal("LogPI.so", "Load").size(), 2u);
  side.Unload();
}

// ---- the descriptors loaded through ----------------------------------------

size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) count += entry.exists();
  return count;
}

using LoadedDescriptors = HostTest;

// Each library stays open through its descriptor (its /proc/self/fd path is
// the name the dynamic loader knows it by) until it is unmapped. The sample
// tracer is unmapped when it is closed; the test plugin, whose C++ gives it
// a unique symbol, stays mapped for good.
TEST_F(LoadedDescriptors, AreClosedOnceTheirLibrariesAreUnmapped) {
  const fs::path tracer = fs::path(EXAMPLE_PLUGIN_DIR) / "tracer.so";
  fs::copy_file(tracer, dir_ / "plugins" / "t.so");
  const size_t before = OpenDescriptors();

  LoadPlugins(*core_);
  ASSERT_EQ(TableNames(), std::vector<std::string>{"t.so"});
  EXPECT_EQ(OpenDescriptors(), before + 1);
  {
    // A private instance (turned away before its Load: the tracer has no
    // Read), its memory file closed with it.
    PluginInfo instance((dir_ / "plugins" / "t.so").string(), stubEventCallback, HostClock(),
                        dir_.string());
    ASSERT_EQ(spy_.PrivateOpenCount("t.so"), 1);
    if (instance.handle != nullptr) instance.Unload();
  }
  ShutDown();

  EXPECT_EQ(OpenDescriptors(), before);
}

// A library that stays mapped after its rejection keeps its descriptor's
// path: the next file, opened under another number, is loaded for itself.
TEST_F(LoadedDescriptors, ARejectedLibraryThatStaysMappedIsNotTheNextOne) {
  AddPlugin("a.so", "id 0x00010000\nload_result 3\n");
  AddPlugin("b.so", "id 0x00020000\n");
  AddPlugin("c.so", "id 0x00030000\n");

  LoadPlugins(*core_);

  EXPECT_EQ(TableNames(), (std::vector<std::string>{"b.so", "c.so"}));
  EXPECT_EQ(Journal("a.so", "Load").size(), 1u);
  EXPECT_EQ(Journal("b.so", "Load").size(), 1u);
  EXPECT_EQ(Journal("c.so", "Load").size(), 1u);
}

// ---- the side log plugin --------------------------------------------------

using SideLogPluginTrust = HostTest;

TEST_F(SideLogPluginTrust, AWorldWritableOneIsRefusedWithOneLine) {
  const fs::path file = AddPlugin("LogPI.so", "id 0x00110000\n");
  chmod(file.c_str(), 0666);

  PluginInfo side(file.string(), stubEventCallback, HostClock(), dir_.string());

  EXPECT_EQ(side.handle, nullptr);
  EXPECT_EQ(side.loadCode, 100);
  EXPECT_EQ(RefusalOf(*core_, "LogPI.so"),
            "Core: Refused plugin 'LogPI.so': " + Resolved(file) + " is writable by other users");
  EXPECT_EQ(core_->Lines().size(), 1u);
  EXPECT_EQ(spy_.OpenCount("LogPI.so"), 0);
  EXPECT_TRUE(Journal("LogPI.so", "Load").empty());
}

}  // namespace
}  // namespace hosttest
