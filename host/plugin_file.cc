// Opening a plugin file for loading: the checks of who else could change it,
// and the /proc/self/fd path it is then loaded through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/plugin_calls.h"
#include "host/rules.h"

namespace fs = std::filesystem;

namespace host {

namespace {

// The dynamic loader's words for a file it cannot open.
std::string CannotOpen(const std::string& path, int error) {
  return path + ": cannot open shared object file: " + std::strerror(error);
}

class Checker {
 public:
  Checker(uid_t euid, gid_t egid, CheckedFile& file) : euid_(euid), egid_(egid), file_(file) {}

  // False, with the refusal, when others could change `what`.
  bool Passes(const struct stat& status, const std::string& what) {
    if (const auto problem = OthersCanWrite(status, euid_, egid_)) {
      file_.refusal = what + " " + *problem;
      return false;
    }
    return true;
  }
  bool Unreadable(const std::string& what) {
    file_.refusal = what + " cannot be checked: " + std::strerror(errno);
    return false;
  }
  bool PassesByPath(const std::string& directory) {
    struct stat status;
    if (stat(directory.c_str(), &status) != 0) return Unreadable(directory);
    return Passes(status, directory);
  }
  bool PassesByDescriptor(int fd, const std::string& what) {
    struct stat status;
    if (fstat(fd, &status) != 0) return Unreadable(what);
    return Passes(status, what);
  }

 private:
  uid_t euid_;
  gid_t egid_;
  CheckedFile& file_;
};

}  // namespace

CheckedFile CheckedOpen(const std::string& path, const std::string& exeDirectory, uid_t euid,
                        gid_t egid) {
  CheckedFile file;
  Checker checker(euid, egid, file);
  if (!exeDirectory.empty() && !checker.PassesByPath(exeDirectory)) return file;
  const std::string directory = fs::path(path).parent_path().string();
  if (!checker.PassesByPath(directory.empty() ? "." : directory)) return file;

  struct stat link;
  if (lstat(path.c_str(), &link) != 0) {
    file.openError = CannotOpen(path, errno);
    return file;
  }
  if (S_ISLNK(link.st_mode) && !checker.Passes(link, path)) return file;

  // The file is opened from the very directory that is checked, so that
  // neither can be swapped for another between the check and the load.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    file.openError = CannotOpen(path, errno);
    return file;
  }
  const fs::path resolved(real);
  std::free(real);
  const std::string resolvedDirectory = resolved.parent_path().string();
  const int directoryFd = open(resolvedDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) {
    checker.Unreadable(resolvedDirectory);
    return file;
  }
  if (!checker.PassesByDescriptor(directoryFd, resolvedDirectory)) {
    close(directoryFd);
    return file;
  }
  const int fd =
      openat(directoryFd, resolved.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int openErrno = errno;
  close(directoryFd);
  if (fd < 0) {
    file.openError = CannotOpen(path, openErrno);
    return file;
  }
  if (!checker.PassesByDescriptor(fd, resolved.string())) {
    close(fd);
    return file;
  }
  file.fd = fd;
  return file;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string NameDescriptor(std::string text, int fd, const std::string& path) {
  const std::string name = DescriptorPath(fd);
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    const size_t end = at + name.size();
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      at = end;
      continue;
    }
    text.replace(at, name.size(), path);
    at += path.size();
  }
  return text;
}

}  // namespace host
