/*
 * Turns facts about a library file and its Load reply into decisions and log lines. The functions
 * keep no state and write no log themselves: a rejection carries its level and text back to the
 * caller, and an empty optional means no objection.
 */
#include "host/rules.h"

#include <cstdio>

namespace host {

namespace {

// Any of ID bits 24 to 27 rejects the plugin: 0x01000000 is too large, 0x00FF0000 is not.
constexpr uint32_t kIdTooLargeBits = 0x0F000000u;

// The format must take the name first and then unsigned longs; an argument it does not use is
// ignored. Text beyond 511 characters is cut off.
std::string Format(const char* format, const std::string& name, unsigned long a, long b = 0) {
  char line[512];
  std::snprintf(line, sizeof line, format, name.c_str(), a, b);
  return line;
}

}  // namespace

std::string ProviderName(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  // A leading dot does not start an extension: ".so" stays whole, while "a.b.so" gives "a.b".
  std::string name = (dot == std::string::npos || dot == 0) ? fileName : fileName.substr(0, dot);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

Rejection OpenFailed(const std::string& fileName, const std::string& error) {
  return {100, "Core: Failed to load plugin '" + fileName + "': " + error};
}

Rejection MissingLoad(const std::string& fileName) {
  return {100, "Core: Failed to load plugin: " + fileName + " (missing symbol)"};
}

Rejection Refused(const std::string& fileName, const std::string& reason) {
  return {50, "Core: Refused plugin '" + fileName + "': " + reason};
}

std::optional<std::string> OthersCanWrite(const struct stat& status, uid_t euid, gid_t egid) {
  if (status.st_uid != 0 && status.st_uid != euid) {
    return "is owned by user " + std::to_string(status.st_uid);
  }
  // Must come before the mode checks, because a link's own mode bits commonly grant write access
  // to all.
  if (S_ISLNK(status.st_mode)) return std::nullopt;
  if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((status.st_mode & S_IWOTH) != 0) return "is writable by other users";
  // Mode 0664 with group 100 is reported when egid is 1000, but not when egid is 100.
  if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0 && status.st_gid != egid) {
    return "is writable by other users (group " + std::to_string(status.st_gid) + ")";
  }
  return std::nullopt;
}

std::optional<Rejection> RejectAfterLoad(const std::string& fileName, int result,
                                         const _LoadParmsOut& reply, bool idTaken) {
  // Checked first, so the ID of a failed Load is never judged.
  if (result != 0 || reply.error != 0) {
    char line[512];
    std::snprintf(line, sizeof line, "plugin %s load returned %d error %d", fileName.c_str(),
                  result, reply.error);
    return Rejection{100, line};
  }
  if (idTaken) {
    return Rejection{50, Format("plugin %s ID 0x%08lX already loaded", fileName, reply.ID)};
  }
  if ((reply.ID & kIdTooLargeBits) != 0) {
    return Rejection{100, Format("plugin %s ID 0x%08lX exceeds the log level array size, set "
                                 "LogLevelArraySize to 0xfff",
                                 fileName, reply.ID)};
  }
  return std::nullopt;
}

bool RecordsDefaultLevel(uint32_t id, int32_t level) {
  return DVR_LEVEL_INDEX(id) < DVR_LEVEL_TABLE_SIZE && level >= DVR_LOG_NONE && level <= 100 &&
         level != 0;
}

}  // namespace host
