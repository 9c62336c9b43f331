/*
 * Reaches the identity and capability calls through one table of function pointers, which
 * NarrowBoundingSet and KeepCapabilities fetch anew on each run. The wrappers translate between
 * CapabilitySets, which carries just the low 32 bits, and the kernel's two-word records. Both
 * functions save errno right after a failed call, before logging can change it, and report failure
 * only in the log, so their callers go on.
 */
#include "core/privileges.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "core/files.h"
#include "log/core_log.h"

namespace {

// The kernel's capability records, version 3 (two 32-bit data words).
struct CapabilityHeader {
  uint32_t version;
  int pid;
};
struct CapabilityData {
  uint32_t effective;
  uint32_t permitted;
  uint32_t inheritable;
};
constexpr uint32_t kCapabilityVersion3 = 0x20080522;

int SetSecureBits(unsigned long bits) { return prctl(PR_SET_SECUREBITS, bits, 0, 0, 0); }

int GetGroupList(const char* user, gid_t group, gid_t* groups, int* count) {
  return getgrouplist(user, group, groups, count);
}

int SetGroups(size_t count, const gid_t* groups) { return setgroups(count, groups); }

int CapGet(CapabilitySets& sets) {
  // Pid 0 means the calling thread.
  CapabilityHeader header{kCapabilityVersion3, 0};
  CapabilityData data[2] = {};
  const int result = static_cast<int>(syscall(SYS_capget, &header, data));
  sets = {data[0].effective, data[0].permitted, data[0].inheritable};
  return result;
}

int CapSet(const CapabilitySets& sets) {
  CapabilityHeader header{kCapabilityVersion3, 0};
  // The zero second word clears capabilities 32 and up in all three sets when the call succeeds.
  CapabilityData data[2] = {{sets.effective, sets.permitted, sets.inheritable}, {0, 0, 0}};
  return static_cast<int>(syscall(SYS_capset, &header, data));
}

int DropBoundingCapability(int capability) {
  return prctl(PR_CAPBSET_DROP, static_cast<unsigned long>(capability), 0, 0, 0);
}

// Capability numbers are below 64: the capability records have two words.
constexpr int kCapabilityLimit = 64;

}  // namespace

IdentityCalls& Identity() {
  // One table for the process, returned by reference: an entry replaced through it applies to
  // later calls.
  static IdentityCalls calls{::umask,
                             SetSecureBits,
                             ::getppid,
                             ::getuid,
                             ReadWholeFile,
                             ::getpwuid,
                             ::setuid,
                             ::setgid,
                             GetGroupList,
                             SetGroups,
                             CapGet,
                             CapSet,
                             DropBoundingCapability};
  return calls;
}

uid_t ParseParentUid(const std::string& statusText) {
  std::istringstream lines(statusText);
  for (std::string line; std::getline(lines, line);) {
    unsigned int uid = 0;
    // The space in the format also matches a tab: "Uid:", tab, "1000", tab, "1001" gives 1000.
    if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) return static_cast<uid_t>(uid);
  }
  return 0;
}

void NarrowBoundingSet(uint32_t mask) {
  IdentityCalls& id = Identity();
  for (int capability = 0; capability < kCapabilityLimit; ++capability) {
    // Mask 0x3000 keeps capabilities 12 and 13. The check for below 32 comes first because
    // shifting a 32-bit value by 32 or more is undefined; those higher capabilities are dropped.
    if (capability < 32 && (mask >> capability & 1) != 0) continue;
    if (id.dropBoundingCapability(capability) == 0) continue;
    const int error = errno;
    if (error == EINVAL) return;  // past the last capability the kernel knows
    CORE_LOG(50, "capability bounding set not narrowed: %s", std::strerror(error));
    return;
  }
}

void KeepCapabilities(uint32_t mask) {
  IdentityCalls& id = Identity();
  if (id.capset({mask, mask, 0}) == 0) return;
  const int error = errno;
  CORE_LOG(50, "capset failed: %s", std::strerror(error));
  // Asking for more than the thread holds fails as a whole; dropping always
  // works. Keep what is held within the mask (nothing, if that is unknown).
  CapabilitySets held{};
  if (id.capget(held) != 0) held = {};
  // Masking both sets alike keeps effective within permitted, as the kernel demands: with 0x3000
  // held, mask 0x23000 leaves 0x3000.
  id.capset({held.effective & mask, held.permitted & mask, 0});
}
