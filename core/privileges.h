// Process identity and capabilities. Main thread.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// CAP_NET_ADMIN, CAP_NET_RAW and CAP_SYS_RAWIO: kept by Init for a non-root parent.
inline constexpr uint32_t kCapabilitiesAfterInit = 0x23000;
// CAP_NET_ADMIN and CAP_NET_RAW: kept once the plugins are open.
inline constexpr uint32_t kCapabilitiesAfterOpen = 0x3000;

// The calls of the identity switch and the capability narrowing, behind a
// seam that tests steer (answer a given user, fail one call, record the
// order) so that every path runs without root. Defaults: the C library, the
// prctl secure bits, and the capget/capset system calls with the version-3
// header for the calling thread. Replace it only on the main thread while
// no other thread of the core exists, and put the old one back after.
struct CapabilitySets {
  uint32_t effective;
  uint32_t permitted;
  uint32_t inheritable;
};
struct IdentityCalls {
  mode_t (*umask)(mode_t mask);
  int (*setSecureBits)(unsigned long bits);  // prctl(PR_SET_SECUREBITS, bits)
  pid_t (*getppid)();
  uid_t (*getuid)();
  // The whole text of a file (the parent's /proc status file); false when
  // it cannot be read.
  bool (*readFile)(const char* path, std::string& text);
  struct passwd* (*getpwuid)(uid_t uid);
  int (*setuid)(uid_t uid);
  int (*setgid)(gid_t gid);
  int (*getgrouplist)(const char* user, gid_t group, gid_t* groups, int* count);
  int (*setgroups)(size_t count, const gid_t* groups);
  // The calling thread's lower 32 capability bits; 0 or -1 with errno.
  int (*capget)(CapabilitySets& sets);
  int (*capset)(const CapabilitySets& sets);
  // Takes `capability` out of the process's bounding set
  // (prctl(PR_CAPBSET_DROP)); 0, or -1 with errno: EPERM without
  // CAP_SETPCAP, EINVAL past the last capability the kernel knows.
  int (*dropBoundingCapability)(int capability);
};
IdentityCalls& Identity();

// Restricts the calling thread's effective and permitted capability sets to
// `mask` (inheritable: none). A failure is logged at level 50 ("capset
// failed: %s"), and the thread then keeps only what it holds within the
// mask: it never keeps a capability outside it.
void KeepCapabilities(uint32_t mask);

// Narrows the bounding set to `mask`, the most that a program the process
// (a plugin) runs can ever hold, set-user-ID root or file capabilities
// included. Needs CAP_SETPCAP in the effective set, so it comes before the
// capability sets are narrowed. A failure other than the end of the
// kernel's capabilities is logged once at level 50 ("capability bounding
// set not narrowed: %s"); the capabilities dropped until then stay dropped.
// Main thread, before other threads exist: they inherit the set.
void NarrowBoundingSet(uint32_t mask);

// The parent's real user id from the text of its /proc status file: the
// first number of the first line that reads as "Uid: %u"; 0 when none does.
uid_t ParseParentUid(const std::string& statusText);
