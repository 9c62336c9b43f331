// Plugin discovery in a directory and the load order of the found paths.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "host/host.h"
#include "tests/support/files.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so no two tests share a scratch directory.
// scratch_ must stay declared before dir_, because members are initialized in declaration order
// and dir_ takes its value from it.
class ScratchDir : public ::testing::Test {
 protected:
  // Creates missing parent directories first, so one call can make a nested file. The temporary
  // stream closes at the end of its statement, so the file is complete when the caller goes on.
  void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  static std::vector<std::string> Names(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) names.push_back(path.filename().string());
    return names;
  }
  coretest::ScratchDirectory scratch_{"host-find-"};
  fs::path dir_ = scratch_.path();
};

using FindPluginsTest = ScratchDir;

// By the std::filesystem rule ".so" is all stem and has no extension, "lib.so.2" has ".2" and
// "a.so." has "."; "X.SO" differs in case. All of these must be left out.
TEST_F(FindPluginsTest, TakesRegularFilesAndLinksToThemWithExactlyTheExtension) {
  const fs::path plugins = dir_ / "plugins";
  for (const char* name : {"LogPI.so", "a.b.so", "..so", "notes.txt", "lib.so.2", "libx.so.1",
                           "X.SO", ".so", "so", "a.so.", "a.sox"}) {
    Touch(plugins / name);
  }
  fs::create_directories(plugins / "y.so");
  Touch(plugins / "y.so" / "inner.so");  // subdirectories are not entered
  Touch(dir_ / "elsewhere" / "real.lib");
  // The extension comes from the link's name and the file type from its target, so cam.so counts
  // although it leads to real.lib. gone.so is never created and linkdir.so leads to a directory,
  // so the other two links must not appear.
  fs::create_symlink(dir_ / "elsewhere" / "real.lib", plugins / "cam.so");
  fs::create_symlink(dir_ / "elsewhere" / "gone.so", plugins / "dangling.so");
  fs::create_symlink(dir_ / "elsewhere", plugins / "linkdir.so");

  std::vector<fs::path> list = {"/earlier/entry.so"};
  FindPlugins(plugins, ".so", list);

  // ASSERT ends the test here, since front() and begin() + 1 are undefined on an empty vector.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), fs::path("/earlier/entry.so"));  // appended, not replaced
  std::vector<fs::path> found(list.begin() + 1, list.end());
  // Directory iteration has no specified order, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  // "..so" has two dots, so its extension is ".so"; a link keeps its own path.
  EXPECT_EQ(found, (std::vector<fs::path>{plugins / "..so", plugins / "LogPI.so",
                                          plugins / "a.b.so", plugins / "cam.so"}));
}

TEST_F(FindPluginsTest, MissingDirectoryOrFileInsteadOfDirectoryAddsNothing) {
  Touch(dir_ / "file.so");
  std::vector<fs::path> list;
  FindPlugins(dir_ / "missing", ".so", list);
  // The file itself ends in .so, so a search that took its starting path for a plugin would fail
  // here.
  FindPlugins(dir_ / "file.so", ".so", list);
  EXPECT_TRUE(list.empty());
}

TEST_F(FindPluginsTest, FollowsALinkToTheDirectory) {
  Touch(dir_ / "real" / "a.so");
  fs::create_symlink(dir_ / "real", dir_ / "plugins");
  std::vector<fs::path> list;
  FindPlugins(dir_ / "plugins", ".so", list);
  EXPECT_EQ(list, (std::vector<fs::path>{dir_ / "plugins" / "a.so"}));
}

// The label becomes part of the test's name, so it must be unique among the cases and made of
// letters, digits or underscores.
struct OrderCase {
  const char* label;
  std::vector<std::string> paths;
  std::vector<std::string> expected;
};

class LoadOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LoadOrder, SortsMarkerPathsFirstThenByComponentBytes) {
  std::vector<fs::path> list(GetParam().paths.begin(), GetParam().paths.end());
  SortLoadOrder(list);
  std::vector<std::string> sorted;
  for (const auto& path : list) sorted.push_back(path.string());
  EXPECT_EQ(sorted, GetParam().expected);
}

// The marker is "Korvel", matched with case and anywhere in the path: xKorvel.so moves to the
// front, korvel.so does not. When it sits in a shared parent such as /opt/Korvel, all paths carry
// it and plain order remains. Bytes compare as unsigned: 0xc3 is 195 and sorts after 'z' (122),
// while as a signed char it would be -61 and come first.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadOrder,
    ::testing::Values(
        OrderCase{
            "CaseAndDirectory",
            {"/x/plugins/b.so", "/x/plugins/A.so", "/x/protected-plugins/0.so", "/x/plugins/a.so"},
            {"/x/plugins/A.so", "/x/plugins/a.so", "/x/plugins/b.so", "/x/protected-plugins/0.so"}},
        OrderCase{"MarkerInProtectedFirst",
                  {"/x/plugins/a.so", "/x/protected-plugins/xKorvel.so", "/x/plugins/0.so"},
                  {"/x/protected-plugins/xKorvel.so", "/x/plugins/0.so", "/x/plugins/a.so"}},
        OrderCase{"TwoMarkersInPathOrder",
                  {"/x/plugins/A.so", "/x/plugins/Korvel2.so", "/x/protected-plugins/Korvel1.so",
                   "/x/plugins/Korvel1.so"},
                  {"/x/plugins/Korvel1.so", "/x/plugins/Korvel2.so",
                   "/x/protected-plugins/Korvel1.so", "/x/plugins/A.so"}},
        OrderCase{"MarkerIsCaseSensitive",
                  {"/x/plugins/b.so", "/x/plugins/korvel.so", "/x/plugins/KORVEL.so"},
                  {"/x/plugins/KORVEL.so", "/x/plugins/b.so", "/x/plugins/korvel.so"}},
        OrderCase{"MarkerInExecutableDirectoryGivesPlainPathOrder",
                  {"/opt/Korvel/protected-plugins/a.so", "/opt/Korvel/plugins/c.so",
                   "/opt/Korvel/plugins/b.so"},
                  {"/opt/Korvel/plugins/b.so", "/opt/Korvel/plugins/c.so",
                   "/opt/Korvel/protected-plugins/a.so"}},
        OrderCase{"UnsignedBytes",
                  {"/x/plugins/\xc3\xa9.so", "/x/plugins/z.so", "/x/plugins/alpha.so",
                   "/x/plugins/Zeta.so", "/x/plugins/9.so"},
                  {"/x/plugins/9.so", "/x/plugins/Zeta.so", "/x/plugins/alpha.so",
                   "/x/plugins/z.so", "/x/plugins/\xc3\xa9.so"}},
        // Whole-string order would put "plugins-old/" first ('-' < '/').
        OrderCase{
            "ComponentByComponentPrefixFirst",
            {"/x/plugins-old/a.so", "/x/plugins/z.so", "/x/plugins/a.so.so", "/x/plugins/a.so"},
            {"/x/plugins/a.so", "/x/plugins/a.so.so", "/x/plugins/z.so", "/x/plugins-old/a.so"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hosttest
