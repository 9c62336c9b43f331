// The SDK as a plugin builder gets it: this tree installed into a fresh
// prefix, the guide's minimal camera (plugin_api/guide) built out of tree
// against the installed files in each way the guide shows, then run in the
// real core, whose recorder plugin must get its frames, and checked with
// the installed plugin-info.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/core_process.h"
#include "tests/support/program.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStarted = "successfully started core version";
constexpr const char* kCameraProvider = "0x500000";  // the minimal camera's ID, as journaled

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

ProgramResult Execute(std::vector<std::string> argv, std::vector<std::string> env = {},
                      bool target = false) {
  ProgramRun run;
  run.argv = std::move(argv);
  run.env = std::move(env);
  run.target = target;
  return RunProgram(run);
}

// The minimal camera's flags for this tree: warnings as errors, and the
// sanitizer of the tree.
std::vector<std::string> StrictFlags() {
  std::vector<std::string> flags = {"-Werror"};
  for (const std::string& flag : Words(EXTRA_CFLAGS)) flags.push_back(flag);
  return flags;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Builds minimal_camera.so against the SDK in `prefix`, into `out`; returns
// its path or fails the test.
using BuildWay = fs::path (*)(const fs::path& prefix, const fs::path& out);

// The toolchain file of that name as the SDK in `prefix` installs it.
fs::path InstalledToolchain(const fs::path& prefix, const std::string& name) {
  return prefix / INSTALL_DATADIR / "dvr" / "toolchains" / name;
}

// Configures, builds and tests (ctest) the CMake project in `source` in
// `build` against the SDK in `prefix`, with this tree's compilers and strict
// flags; a cross tree's toolchain file is the one the SDK installed. Returns
// ctest's output.
std::string BuildAndTestProject(const fs::path& source, const fs::path& build,
                                const fs::path& prefix) {
  std::vector<std::string> configure = {CMAKE_EXE,
                                        "-S",
                                        source.string(),
                                        "-B",
                                        build.string(),
                                        "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                                        "-DCMAKE_C_COMPILER=" + std::string(C_COMPILER),
                                        "-DCMAKE_CXX_COMPILER=" + std::string(CXX_COMPILER),
                                        "-DCMAKE_C_FLAGS=" + Joined(StrictFlags()),
                                        "-DCMAKE_CXX_FLAGS=" + Joined(StrictFlags())};
  if (std::string(TOOLCHAIN_FILE) != "") {
    const fs::path toolchain =
        InstalledToolchain(prefix, fs::path(TOOLCHAIN_FILE).filename().string());
    EXPECT_TRUE(fs::is_regular_file(toolchain)) << toolchain;
    configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + toolchain.string());
  }
  const ProgramResult configured = Execute(configure);
  EXPECT_EQ(configured.exitCode, 0) << configured.output;
  const ProgramResult built = Execute({CMAKE_EXE, "--build", build.string()});
  EXPECT_EQ(built.exitCode, 0) << built.output;
  const ProgramResult tested =
      Execute({CTEST_EXE, "--test-dir", build.string(), "--output-on-failure"});
  EXPECT_EQ(tested.exitCode, 0) << tested.output;
  return tested.output;
}

fs::path WithFindPackage(const fs::path& prefix, const fs::path& out) {
  const fs::path build = out / "build";
  // The project's own test: plugin-info --verify through Dvr::plugin-info.
  const std::string tested = BuildAndTestProject(GUIDE_DIR, build, prefix);
  EXPECT_NE(tested.find("100% tests passed, 0 tests failed out of 1"), std::string::npos) << tested;
  return build / "minimal_camera.so";
}

fs::path WithPkgConfig(const fs::path& prefix, const fs::path& out) {
  // Only the installed .pc file is seen, for the target as for the host.
  const ProgramResult cflags =
      Execute({"pkg-config", "--cflags", "dvr-plugin"},
              {"PKG_CONFIG_LIBDIR=" + (prefix / INSTALL_LIBDIR / "pkgconfig").string()});
  EXPECT_EQ(cflags.exitCode, 0) << cflags.output;
  const fs::path library = out / "minimal_camera.so";
  std::vector<std::string> compile = {C_COMPILER};
  for (const std::string& flag : Words(cflags.output)) compile.push_back(flag);
  for (const std::string& flag : StrictFlags()) compile.push_back(flag);
  compile.insert(compile.end(), {"-std=c11", "-Wall", "-Wextra", "-shared", "-fPIC", "-o",
                                 library.string(), std::string(GUIDE_DIR) + "/minimal_camera.c"});
  const ProgramResult compiled = Execute(compile);
  EXPECT_EQ(compiled.exitCode, 0) << compiled.output;
  return library;
}

fs::path WithTheCompilerAlone(const fs::path& prefix, const fs::path& out) {
  const fs::path library = out / "minimal_camera.so";
  std::vector<std::string> compile = {C_COMPILER, "-I" + (prefix / INSTALL_INCLUDEDIR).string()};
  for (const std::string& flag : StrictFlags()) compile.push_back(flag);
  compile.insert(compile.end(), {"-std=c11", "-Wall", "-Wextra", "-shared", "-fPIC", "-o",
                                 library.string(), std::string(GUIDE_DIR) + "/minimal_camera.c"});
  const ProgramResult compiled = Execute(compile);
  EXPECT_EQ(compiled.exitCode, 0) << compiled.output;
  return library;
}

// `cmake --install` of this tree into `prefix`.
void Install(const fs::path& prefix) {
  const ProgramResult installed =
      Execute({CMAKE_EXE, "--install", BUILD_TREE, "--prefix", prefix.string()});
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
}

struct Way {
  const char* name;
  BuildWay build;
};

class MinimalCamera : public ::testing::TestWithParam<Way> {};

TEST_P(MinimalCamera, BuildsAgainstTheInstalledSdkAndSendsFramesTheCoreAccepts) {
  // The prefix, out-of-tree builds.
  const ScratchDirectory scratch("sdk-", ScratchDirectory::Keep::onRequest);
  const fs::path prefix = scratch.path() / "prefix";
  ASSERT_NO_FATAL_FAILURE(Install(prefix));
  for (const fs::path& file : {
           prefix / INSTALL_INCLUDEDIR / "dvr" / "dvr_plugin.h",
           prefix / INSTALL_INCLUDEDIR / "dvr" / "dvr_records.h",
           prefix / INSTALL_INCLUDEDIR / "dvr" / "dvr_parent.h",
           prefix / INSTALL_LIBDIR / "cmake" / "DvrPlugin" / "DvrPluginConfig.cmake",
           prefix / INSTALL_LIBDIR / "cmake" / "DvrPlugin" / "DvrPluginConfigVersion.cmake",
           prefix / INSTALL_LIBDIR / "pkgconfig" / "dvr-plugin.pc",
           prefix / INSTALL_BINDIR / "plugin-info",
       }) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }

  const fs::path library = GetParam().build(prefix, scratch.path());
  ASSERT_TRUE(fs::is_regular_file(library)) << library;

  // The installed plugin-info passes it and has nothing to warn about.
  const ProgramResult verified = Execute(
      {(prefix / INSTALL_BINDIR / "plugin-info").string(), "--verify", library.string()}, {}, true);
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_EQ(verified.Line("host"), "accepts the library") << verified.output;
  EXPECT_EQ(verified.Line("worker thread after Close"), "returned") << verified.output;
  EXPECT_FALSE(verified.Has("warning:")) << verified.output;

  // In the core: a recorder that takes video frames through Write gets the
  // camera's frames, a key frame first; the camera's worker returns after
  // Close, so the core stops cleanly.
  CoreProcess core;
  core.AddLibrary(library, "minimal_camera.so");
  core.AddPlugin("recorder.so", "id 0x00010000\nwrites 1\nmasks 0x2000000 0 0 0 0 0 0 0 0\n");
  core.Start({.terminal = true});
  ASSERT_TRUE(core.WaitForConsole(kStarted, 20s)) << core.Console();
  EXPECT_TRUE(core.WaitUntil([&] { return core.Journal("Write", "recorder.so").size() >= 5; }, 20s))
      << core.Console();
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(), 0) << core.Console();

  const std::vector<JournalLine> writes = core.Journal("Write", "recorder.so");
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front().Get("key"), "1") << writes.front().text;
  for (const JournalLine& write : writes) {
    EXPECT_EQ(write.Get("provider"), kCameraProvider) << write.text;
    EXPECT_EQ(write.Get("type"), "0x1") << write.text;
    EXPECT_EQ(write.Get("flags"), "0x1000000") << write.text;
    EXPECT_EQ(write.Get("len"), "4096") << write.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, MinimalCamera,
                         ::testing::Values(Way{"FindPackage", WithFindPackage},
                                           Way{"PkgConfig", WithPkgConfig},
                                           Way{"CompilerAlone", WithTheCompilerAlone}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sample plugins as a plugin builder's own project: examples/ built out
// of tree against the installed SDK alone; its tests run the installed
// plugin-info --verify on each plugin, which the host must accept.
TEST(SamplePlugins, BuildOutOfTreeAgainstTheInstalledSdkAndPassVerify) {
  // The prefix, out-of-tree builds.
  const ScratchDirectory scratch("sdk-", ScratchDirectory::Keep::onRequest);
  const fs::path prefix = scratch.path() / "prefix";
  ASSERT_NO_FATAL_FAILURE(Install(prefix));
  const fs::path build = scratch.path() / "examples";
  const std::string tested = BuildAndTestProject(EXAMPLES_DIR, build, prefix);
  EXPECT_NE(tested.find("100% tests passed, 0 tests failed out of 4"), std::string::npos) << tested;
  for (const char* plugin : {"LogPI.so", "camera.so", "recorder.so", "tracer.so"}) {
    const fs::path library = build / "plugins" / plugin;
    ASSERT_TRUE(fs::is_regular_file(library)) << library;
    const ProgramResult verified =
        Execute({(prefix / INSTALL_BINDIR / "plugin-info").string(), "--verify", library.string()},
                {}, true);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(verified.Line("host"), "accepts the library") << plugin << "\n" << verified.output;
    EXPECT_FALSE(verified.Has("warning:")) << plugin << "\n" << verified.output;
  }
}

// The ELF header's class (1: 32-bit, 2: 64-bit) and machine of a file.
std::pair<int, int> ElfClassAndMachine(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char header[20] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in || header[0] != 0x7f || header[1] != 'E') return {0, 0};
  return {header[4], header[18] | header[19] << 8};  // little-endian e_machine
}

// A plugin project cross-builds from the installed SDK alone: the native
// SDK's headers and package, with the arm64 toolchain file it installed (the
// package takes only a target of its own pointer size, so arm64 here, the
// 32-bit file in the armhf tree, above).
TEST(InstalledToolchain, CrossBuildsTheGuidesProjectForArm64) {
  if (std::string(TOOLCHAIN_FILE) != "") GTEST_SKIP() << "a cross tree uses its own file above";
  if (Execute({"sh", "-c", "command -v aarch64-linux-gnu-gcc"}).exitCode != 0) {
    GTEST_SKIP() << "no arm64 cross compiler";
  }
  const ScratchDirectory scratch("sdk-", ScratchDirectory::Keep::onRequest);
  const fs::path prefix = scratch.path() / "prefix";
  ASSERT_NO_FATAL_FAILURE(Install(prefix));
  for (const char* name : {"armhf.cmake", "arm64.cmake"}) {
    EXPECT_TRUE(fs::is_regular_file(InstalledToolchain(prefix, name))) << name;
  }
  const fs::path build = scratch.path() / "build-arm64";
  const ProgramResult configured =
      Execute({CMAKE_EXE, "-S", GUIDE_DIR, "-B", build.string(),
               "-DCMAKE_PREFIX_PATH=" + prefix.string(), "-DCMAKE_C_FLAGS=-Werror",
               "-DCMAKE_TOOLCHAIN_FILE=" + InstalledToolchain(prefix, "arm64.cmake").string()});
  ASSERT_EQ(configured.exitCode, 0) << configured.output;
  const ProgramResult built = Execute({CMAKE_EXE, "--build", build.string()});
  ASSERT_EQ(built.exitCode, 0) << built.output;
  constexpr int kElf64 = 2, kAarch64 = 183;
  EXPECT_EQ(ElfClassAndMachine(build / "minimal_camera.so"), std::make_pair(kElf64, kAarch64));
}

// The guide shows the very files this test builds.
TEST(Guide, ShowsTheMinimalCameraAndItsCMakeProjectAsBuilt) {
  const fs::path guide = fs::path(GUIDE_DIR).parent_path() / "GUIDE.md";
  const std::string text = Slurp(guide);
  ASSERT_FALSE(text.empty()) << guide;
  for (const char* file : {"minimal_camera.c", "CMakeLists.txt"}) {
    const std::string source = Slurp(fs::path(GUIDE_DIR) / file);
    ASSERT_FALSE(source.empty()) << file;
    EXPECT_NE(text.find("\n" + source + "```"), std::string::npos)
        << file << " differs from its copy in " << guide;
  }
}

}  // namespace
}  // namespace coretest
