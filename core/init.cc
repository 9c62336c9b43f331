// Init: the core's provider name, the file-creation mask, the parent's user
// and groups, the capabilities kept, and the adoption of the parent link.
// Every identity and privilege call goes through the Identity() seam.
#include <fcntl.h>
#include <sys/socket.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/dvrcore.h"
#include "core/privileges.h"

namespace {

constexpr unsigned long kSecureBitNoSetuidFixup = 4;  // SECBIT_NO_SETUID_FIXUP
constexpr int kGroupRoom = 256;

// The parent's user id, from its status file; 0 when the file cannot be
// read or has no "Uid:" line.
uid_t ParentUid(IdentityCalls& id) {
  std::string status;
  const std::string path = "/proc/" + std::to_string(id.getppid()) + "/status";
  if (!id.readFile(path.c_str(), status)) return 0;
  return ParseParentUid(status);
}

// Takes on the user `uid` with its primary group and its supplementary
// groups. False, with its level-100 line logged, when any step fails.
bool SwitchUser(IdentityCalls& id, uid_t uid) {
  errno = 0;
  const struct passwd* entry = id.getpwuid(uid);
  if (entry == nullptr) {
    const int error = errno;
    // No error number: the lookup worked and found no such user, as where
    // the parent's uid has no passwd entry (a container).
    if (error == 0) {
      CORE_LOG(100, "getpwuid failed: no user with uid %u", static_cast<unsigned>(uid));
    } else {
      CORE_LOG(100, "getpwuid failed: %s", std::strerror(error));
    }
    return false;
  }
  // The entry lives in the C library's static storage: copy what is used.
  const std::string name = entry->pw_name != nullptr ? entry->pw_name : "";
  const uid_t userId = entry->pw_uid;
  const gid_t groupId = entry->pw_gid;
  if (id.setuid(userId) != 0 || id.setgid(groupId) != 0) {
    const int error = errno;
    CORE_LOG(100, "setuid/gid failed: %s", std::strerror(error));
    return false;
  }
  gid_t groups[kGroupRoom];
  int count = kGroupRoom;
  if (id.getgrouplist(name.c_str(), groupId, groups, &count) < 0) {
    CORE_LOG(100, "getgrouplist failed");
    return false;
  }
  if (id.setgroups(static_cast<size_t>(count), groups) != 0) {
    const int error = errno;
    CORE_LOG(100, "setgroups failed: %s", std::strerror(error));
    return false;
  }
  return true;
}

// The parent link must be a sequenced-packet Unix socket; it is marked
// close-on-exec so that processes the plugins start do not inherit it.
bool IsParentLink(int fd) {
  int type = 0, domain = 0;
  socklen_t typeLength = sizeof type, domainLength = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_SEQPACKET &&
         getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) == 0 && domain == AF_UNIX;
}

}  // namespace

bool dvrcore::Init(int pipe) {
  providerNames.Set(kCoreProviderID, "core");
  IdentityCalls& id = Identity();
  id.umask(077);
  // Keeps the capability sets across the change of user below, so that
  // setgid, setgroups and the capability call still have what they need.
  id.setSecureBits(kSecureBitNoSetuidFixup);

  const uid_t parentUid = ParentUid(id);
  if (parentUid != id.getuid() && !SwitchUser(id, parentUid)) return false;
  if (parentUid != 0) {
    // While CAP_SETPCAP is still held: what a program that a plugin runs
    // could regain (set-user-ID root, file capabilities) is bounded by what
    // the core keeps itself.
    NarrowBoundingSet(kCapabilitiesAfterInit);
    KeepCapabilities(kCapabilitiesAfterInit);
  }

  if (pipe != -1) {
    boost::system::error_code ec;
    if (IsParentLink(pipe) && fcntl(pipe, F_SETFD, FD_CLOEXEC) == 0) {
      ec = parentLink.Adopt(pipe);
    } else {
      ec = boost::asio::error::not_socket;
    }
    if (ec) {
      CORE_LOG(100, "failed to open ipc pipe");
      return false;
    }
  }
  return true;
}
