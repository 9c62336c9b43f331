/*
 * Fills the table of file calls with functions over the C library and POSIX, built once and handed
 * out by reference, so a replaced entry affects each later caller. The calls report failure in two
 * ways: those that write, sync, rename or remove leave the cause in errno, while those that read,
 * inspect a type or resolve a link return the errno value itself.
 */
#include "config/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

FILE* CreateNoFollow(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    // close may overwrite errno, and the caller needs the cause fdopen gave.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

size_t Write(const void* data, size_t size, FILE* file) { return std::fwrite(data, 1, size, file); }
int Flush(FILE* file) { return std::fflush(file); }
int Sync(FILE* file) { return fsync(fileno(file)); }
int Close(FILE* file) { return std::fclose(file); }
int Rename(const char* from, const char* to) { return std::rename(from, to); }
int Remove(const char* path) { return std::remove(path); }

int SyncDirectory(const char* path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "core.xml" has an empty parent, which stands for the working directory.
  const char* directory = parent.empty() ? "." : parent.c_str();
  const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = fsync(fd);
  const int error = errno;
  close(fd);
  errno = error;
  return result;
}

int ReadRegularFile(const char* path, std::string& text) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here before the type check
  // could reject it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  // The check uses the open descriptor, so it concerns the very file read below, even if the path
  // is renamed meanwhile.
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  }
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      return error;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return 0;
}

int Type(const char* path, mode_t& type) {
  struct stat status {};
  if (lstat(path, &status) != 0) return errno;
  type = status.st_mode & S_IFMT;
  return 0;
}

int ReadLink(const char* path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink(path, buffer.data(), buffer.size());
    if (length < 0) return errno;
    // readlink cuts silently and adds no terminator. A result of 256 in a 256-byte buffer may be
    // cut, so it is read again with 512.
    if (static_cast<size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(length));
      return 0;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut: again with more room
  }
}

}  // namespace

FileSystem& Files() {
  static FileSystem files{CreateNoFollow, Write,         Flush,           Sync, Close,   Rename,
                          Remove,         SyncDirectory, ReadRegularFile, Type, ReadLink};
  return files;
}
