// Init's identity switch and the capability narrowing through the identity
// seam: the order of the calls and every failure line, without root.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/privileges.h"
#include "tests/support/test_core.h"

namespace {

// The fake system: who the process is, who the parent is, which call fails.
struct FakeSystem {
  uid_t uid = 0;
  std::string status;  // the parent's status file; empty: unreadable
  bool knownUser = true;
  int lookupError = ENOENT;  // errno of a lookup that finds no user
  std::string failing;       // the call that fails, with EPERM
  uint32_t held = 0;         // capabilities the thread holds
  std::vector<std::string> calls;
  // The bounding set: the kernel's capabilities run from 0 to lastCapability;
  // a drop needs CAP_SETPCAP (8) held, and refusedDrop fails with EPERM.
  int lastCapability = 40;
  int refusedDrop = -1;
  uint64_t dropped = 0;
  int dropAttempts = 0;
};
FakeSystem fake;

bool Fails(const char* call) {
  if (fake.failing != call) return false;
  errno = EPERM;
  return true;
}

passwd user{};
char userName[] = "viewer";

IdentityCalls FakeCalls() {
  IdentityCalls calls{};
  calls.umask = [](mode_t mask) -> mode_t {
    fake.calls.push_back("umask " + std::to_string(mask));
    return 022;
  };
  calls.setSecureBits = [](unsigned long bits) {
    fake.calls.push_back("securebits " + std::to_string(bits));
    return 0;
  };
  calls.getppid = []() -> pid_t { return 4242; };
  calls.getuid = []() { return fake.uid; };
  calls.readFile = [](const char* path, std::string& text) {
    fake.calls.push_back(std::string("read ") + path);
    if (fake.status.empty()) return false;
    text = fake.status;
    return true;
  };
  calls.getpwuid = [](uid_t uid) -> passwd* {
    fake.calls.push_back("getpwuid " + std::to_string(uid));
    if (!fake.knownUser) {
      errno = fake.lookupError;
      return nullptr;
    }
    user.pw_name = userName;
    user.pw_uid = uid;
    user.pw_gid = uid + 1;
    return &user;
  };
  calls.setuid = [](uid_t uid) {
    fake.calls.push_back("setuid " + std::to_string(uid));
    return Fails("setuid") ? -1 : 0;
  };
  calls.setgid = [](gid_t gid) {
    fake.calls.push_back("setgid " + std::to_string(gid));
    return Fails("setgid") ? -1 : 0;
  };
  calls.getgrouplist = [](const char* name, gid_t group, gid_t* groups, int* count) {
    fake.calls.push_back(std::string("getgrouplist ") + name + " " + std::to_string(group) +
                         " room " + std::to_string(*count));
    if (Fails("getgrouplist")) return -1;
    groups[0] = group;
    groups[1] = 44;
    *count = 2;
    return 2;
  };
  calls.setgroups = [](size_t count, const gid_t* groups) {
    std::string call = "setgroups";
    for (size_t i = 0; i < count; ++i) call += " " + std::to_string(groups[i]);
    fake.calls.push_back(call);
    return Fails("setgroups") ? -1 : 0;
  };
  calls.capget = [](CapabilitySets& sets) {
    sets = {fake.held, fake.held, 0};
    return 0;
  };
  calls.capset = [](const CapabilitySets& sets) {
    char call[64];
    std::snprintf(call, sizeof call, "capset 0x%x 0x%x %u", sets.effective, sets.permitted,
                  sets.inheritable);
    fake.calls.push_back(call);
    // Asking for a capability the thread does not hold fails.
    if ((sets.permitted & ~fake.held) != 0) {
      errno = EPERM;
      return -1;
    }
    fake.held = sets.permitted;
    return 0;
  };
  // Consecutive drops show as one "bounding" call (or "bounding EPERM" for
  // the one refused) in the call list.
  calls.dropBoundingCapability = [](int capability) {
    ++fake.dropAttempts;
    if (capability > fake.lastCapability) {
      errno = EINVAL;
      return -1;
    }
    const bool permitted = (fake.held & (1u << 8)) != 0 && capability != fake.refusedDrop;
    if (!permitted) {
      fake.calls.push_back("bounding EPERM");
      errno = EPERM;
      return -1;
    }
    if (fake.calls.empty() || fake.calls.back() != "bounding") fake.calls.push_back("bounding");
    fake.dropped |= uint64_t{1} << capability;
    return 0;
  };
  return calls;
}

// Every capability from 0 to `last`, except the three the core keeps.
uint64_t AllBut23000(int last) { return ((uint64_t{2} << last) - 1) & ~uint64_t{0x23000}; }

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakeSystem{};
    saved_ = ::Identity();
    ::Identity() = FakeCalls();
  }
  void TearDown() override { ::Identity() = saved_; }

  // Runs Init without a pipe; answers its result.
  bool Init() { return core_.Init(-1); }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& line : core_.Lines())
      texts.push_back(std::to_string(line.level) + " " + line.text);
    return texts;
  }

  coretest::TestCore core_;

 private:
  IdentityCalls saved_{};
};

const std::string kStatus =
    "Name:\trovazer\nUmask:\t0022\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\n";
const std::vector<std::string> kStart = {"umask 63", "securebits 4", "read /proc/4242/status"};

std::vector<std::string> Then(std::vector<std::string> calls) {
  calls.insert(calls.begin(), kStart.begin(), kStart.end());
  return calls;
}

TEST_F(Identity, RootCoreTakesOnTheParentsUserGroupsAndThreeCapabilities) {
  fake.uid = 0;
  fake.held = 0xFFFFFFFF;
  fake.status = kStatus;
  EXPECT_TRUE(Init());
  // The bounding set is narrowed after the switch and while CAP_SETPCAP is
  // still held, before the capability sets.
  EXPECT_EQ(fake.calls, Then({"getpwuid 1000", "setuid 1000", "setgid 1001",
                              "getgrouplist viewer 1001 room 256", "setgroups 1001 44", "bounding",
                              "capset 0x23000 0x23000 0"}));
  EXPECT_EQ(fake.dropped, AllBut23000(40));
  EXPECT_TRUE(core_.Lines().empty());
}

TEST_F(Identity, SameUserSwitchesNothingAndKeepsOnlyWhatItHoldsWithinTheMask) {
  fake.uid = 1000;
  fake.held = 0x1001;  // CAP_NET_ADMIN and a capability outside the mask
  fake.status = kStatus;
  EXPECT_TRUE(Init());
  // Without CAP_SETPCAP the bounding set stays as it is: one warning, and
  // the capability sets are narrowed all the same.
  EXPECT_EQ(fake.calls,
            Then({"bounding EPERM", "capset 0x23000 0x23000 0", "capset 0x1000 0x1000 0"}));
  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "50 capability bounding set not narrowed: Operation not permitted",
                         "50 capset failed: Operation not permitted"}));
  EXPECT_EQ(fake.held, 0x1000u);
}

TEST_F(Identity, TheBoundingSetKeepsTheThreeCapabilitiesUpToTheKernelsLast) {
  const struct {
    const char* name;
    int lastCapability;
    int refusedDrop;
    uint64_t dropped;
    int attempts;  // up to the first refusal, or the first past the last
    std::vector<std::string> lines;
  } cases[] = {
      {"a kernel with 41 capabilities", 40, -1, AllBut23000(40), 42 - 3, {}},
      {"a kernel with 38 capabilities", 37, -1, AllBut23000(37), 39 - 3, {}},
      {"a drop refused half-way",
       40,
       20,
       AllBut23000(19),
       21 - 3,
       {"50 capability bounding set not narrowed: Operation not permitted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeSystem{};
    fake.held = 0xFFFFFFFF;
    fake.lastCapability = c.lastCapability;
    fake.refusedDrop = c.refusedDrop;
    coretest::TestCore core;
    NarrowBoundingSet(kCapabilitiesAfterInit);
    EXPECT_EQ(fake.dropped, c.dropped);
    EXPECT_EQ(fake.dropAttempts, c.attempts);
    std::vector<std::string> lines;
    for (const auto& line : core.Lines())
      lines.push_back(std::to_string(line.level) + " " + line.text);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(Identity, TheParentsUidComesFromItsStatusFileOrIsRoot) {
  const struct {
    const char* status;
    uid_t parent;
  } cases[] = {
      {"Uid:\t1000\t1000\t1000\t1000\n", 1000},
      {"Name:\tx\nUid: 7 8 9 10\nUid:\t5\n", 7},  // the first such line
      {"Uid:  12\n", 12},
      {"Gid:\t1000\n", 0},  // no Uid line
      {"", 0},              // not readable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ParseParentUid(c.status), c.parent);
  }
  // Unreadable: the parent counts as root, as the core itself is here.
  fake.status = "";
  EXPECT_TRUE(Init());
  EXPECT_EQ(fake.calls, kStart);
}

TEST_F(Identity, EveryFailureOfTheSwitchEndsInitWithItsLine) {
  const struct {
    const char* failing;
    bool knownUser;
    uid_t core;
    const char* line;
    size_t callsAfterStart;
    int lookupError = ENOENT;
  } cases[] = {
      {"", false, 0, "100 getpwuid failed: No such file or directory", 1},
      // No passwd entry for the uid: the lookup leaves errno at 0.
      {"", false, 0, "100 getpwuid failed: no user with uid 1000", 1, 0},
      {"setuid", true, 0, "100 setuid/gid failed: Operation not permitted", 2},
      {"setgid", true, 0, "100 setuid/gid failed: Operation not permitted", 3},
      {"getgrouplist", true, 0, "100 getgrouplist failed", 4},
      {"setgroups", true, 0, "100 setgroups failed: Operation not permitted", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fake = FakeSystem{};
    fake.uid = c.core;
    fake.held = 0xFFFFFFFF;
    fake.status = kStatus;
    fake.failing = c.failing;
    fake.knownUser = c.knownUser;
    fake.lookupError = c.lookupError;
    coretest::TestCore core;
    EXPECT_FALSE(core.Init(-1));
    ASSERT_EQ(core.Lines().size(), 1u);
    EXPECT_EQ(std::to_string(core.Lines()[0].level) + " " + core.Lines()[0].text, c.line);
    // Nothing after the failing call: no capability call, no pipe.
    EXPECT_EQ(fake.calls.size(), kStart.size() + c.callsAfterStart);
  }
}

TEST_F(Identity, ANonRootCoreUnderARootParentFailsToBecomeRoot) {
  fake.uid = 1000;
  fake.status = "Uid:\t0\t0\t0\t0\n";
  fake.failing = "setuid";
  EXPECT_FALSE(Init());
  EXPECT_EQ(fake.calls, Then({"getpwuid 0", "setuid 0"}));
  EXPECT_EQ(Texts(), std::vector<std::string>{"100 setuid/gid failed: Operation not permitted"});
}

TEST_F(Identity, KeepCapabilitiesNarrowsOrKeepsWhatIsHeldWithinTheMask) {
  fake.held = 0x23000;
  KeepCapabilities(kCapabilitiesAfterOpen);
  EXPECT_EQ(fake.calls, std::vector<std::string>{"capset 0x3000 0x3000 0"});
  EXPECT_EQ(fake.held, 0x3000u);
  EXPECT_TRUE(core_.Lines().empty());
}

}  // namespace
