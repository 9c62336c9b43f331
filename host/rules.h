// The host's rules for a plugin library, as plain functions: its provider
// name, whether its Load reply is accepted (and the line logged when it is
// not), and whether its declared default log level is recorded. Used by the
// loading of the table and by tools/plugin-info, which tells a plugin
// builder what the host will make of a library. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "plugin_api/dvr_plugin.h"

namespace host {

// The provider name: the file name without its last extension, ASCII
// capitals in lower case, every other byte unchanged ("LogPI.so": logpi).
std::string ProviderName(const std::string& fileName);

// Why the host turns a library away, as the level and the line it logs.
struct Rejection {
  int level;
  std::string line;
};
// A library the dynamic loader could not open; `error` is the loader's text.
Rejection OpenFailed(const std::string& fileName, const std::string& error);
// A library without Load.
Rejection MissingLoad(const std::string& fileName);
// A library refused before it is opened; `reason` names the file or
// directory at fault and what is wrong with it.
Rejection Refused(const std::string& fileName, const std::string& reason);

// Whether someone other than root and the core's own user could change the
// file or directory whose status is `status`, for a core running as `euid`
// and `egid`: what is wrong ("is writable by other users", ...), or nothing.
// Wrong: an owner other than root or `euid`; write access for all users, or
// for a group other than root's (0) or `egid`, unless it is a directory with
// the sticky bit, where nobody but the owner may rename or remove an entry.
// A symbolic link (lstat) is judged by its owner only.
std::optional<std::string> OthersCanWrite(const struct stat& status, uid_t euid, gid_t egid);
// After Load returned `result` with `reply`: the rejection, or nothing when
// the library is accepted. `idTaken` says whether another provider (the
// core, or a plugin loaded earlier) has the reply's ID already.
std::optional<Rejection> RejectAfterLoad(const std::string& fileName, int result,
                                         const _LoadParmsOut& reply, bool idTaken);

// Whether the declared default log level is recorded: the plugin has a
// level entry (index 254 or less) and the level is -1..100 and not 0.
bool RecordsDefaultLevel(uint32_t id, int32_t level);

}  // namespace host
