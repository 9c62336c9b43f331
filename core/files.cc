#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool ReadWholeFile(const char* path, std::string& text) {
  // Close-on-exec: a plugin that starts a program at this moment hands it
  // nothing of the core's.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      all.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;  // the end, or what could be read up to an error
    }
  }
  close(fd);
  text = std::move(all);
  return true;
}
