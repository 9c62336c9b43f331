// The small-file read of the /proc seams: the file is open close-on-exec
// for as long as it is open, so that a program a plugin starts meanwhile
// inherits nothing. A FIFO keeps the read open while the test looks.
#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// The flags of the descriptor other than `except` that has `path` open;
// -1 when there is none.
int DescriptorFlags(const fs::path& path, int except) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd == except) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == path) return fcntl(fd, F_GETFD);
  }
  return -1;
}

TEST(ReadWholeFile, TheFileIsOpenCloseOnExecWhileItIsRead) {
  const coretest::ScratchDirectory scratch("files-test-");
  const fs::path& dir = scratch.path();
  const fs::path fifo = dir / "statm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::string text;
  bool read = false;
  std::thread reader([&] { read = ReadWholeFile(fifo.c_str(), text); });
  // Returns once the reader has the FIFO open too.
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  int flags = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((flags = DescriptorFlags(fifo, writer)) < 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(flags, 0) << "the reader's descriptor was not found";
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "flags " << flags;
  ASSERT_EQ(write(writer, "1234 567 8\n", 11), 11);
  close(writer);
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(text, "1234 567 8\n");
}

}  // namespace
