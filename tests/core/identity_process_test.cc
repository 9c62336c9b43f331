// The identity switch for real, under the stand-in parent: a root core whose
// parent runs as an unprivileged user takes on that user, its groups and
// three capabilities; a core that is not root cannot take on a root parent.
// Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/core_process.h"

namespace coretest {
namespace {

// The unprivileged user the tests switch to, and its numbers.
struct User {
  std::string name;
  uid_t uid;
  gid_t gid;
};

bool Unprivileged(User& user) {
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr) return false;
  user = {entry->pw_name, entry->pw_uid, entry->pw_gid};
  return true;
}

// The run directory must be usable by the unprivileged user: it reads the
// core and the plugins and writes the journal there. The directories are
// sticky, or the core would refuse the plugins loaded from them.
void OpenToEveryone(const CoreProcess& core) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(core.dir())) {
    chmod(entry.path().c_str(), entry.is_directory() ? 01777 : 0755);
  }
  chmod(core.dir().c_str(), 01777);
}

TEST(IdentityProcess, RootCoreTakesOnAnUnprivilegedParentsUserGroupsAndCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  User user;
  ASSERT_TRUE(Unprivileged(user));
  CoreProcess core;
  core.AddPlugin("a.so", "id 0x10000\nreads 1\nload identity\nreader identity\n");
  OpenToEveryone(core);
  core.Start({.terminal = true, .standInParent = {"--user", user.name, "--run-for", "3"}});
  ASSERT_EQ(core.Wait(30s), 0) << core.Stderr();

  const auto lines = core.Journal("identity", "a.so");
  ASSERT_EQ(lines.size(), 2u) << core.ReadFile("journal.txt");
  const std::string uid = std::to_string(user.uid), gid = std::to_string(user.gid);
  for (const auto& line : lines) {
    EXPECT_EQ(line.Get("uid"), uid) << line.text;
    EXPECT_EQ(line.Get("euid"), uid) << line.text;
    EXPECT_EQ(line.Get("gid"), gid) << line.text;
    EXPECT_EQ(line.Get("egid"), gid) << line.text;
    EXPECT_EQ(line.Get("groups"), gid) << line.text;  // the user's groups only
  }
  // At load: CAP_NET_ADMIN, CAP_NET_RAW and CAP_SYS_RAWIO, nothing else. The
  // reader thread starts after the plugins are open: no CAP_SYS_RAWIO.
  EXPECT_EQ(lines[0].Get("capeff"), "0000000000023000");
  EXPECT_EQ(lines[0].Get("capprm"), "0000000000023000");
  EXPECT_EQ(lines[1].Get("capeff"), "0000000000003000");
  EXPECT_EQ(lines[1].Get("capprm"), "0000000000003000");
  // What a program the plugin runs could regain (set-user-ID root, file
  // capabilities) is bounded by the three as well.
  for (const auto& line : lines) EXPECT_EQ(line.Get("capbnd"), "0000000000023000") << line.text;
}

TEST(IdentityProcess, CoreThatIsNotRootCannotTakeOnARootParent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  User user;
  ASSERT_TRUE(Unprivileged(user));
  CoreProcess core;
  OpenToEveryone(core);
  core.Start({.terminal = true, .standInParent = {"--core-user", user.name}});
  EXPECT_EQ(core.Wait(30s), 2);
  EXPECT_NE(core.Stderr().find("failed to initialize core"), std::string::npos) << core.Stderr();
  EXPECT_NE(core.Console().find("setuid/gid failed: Operation not permitted"), std::string::npos)
      << core.Console();
}

}  // namespace
}  // namespace coretest
