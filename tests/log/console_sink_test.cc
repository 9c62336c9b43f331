// The console / syslog sink and the threshold tables.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace {

// Checks what a ConsoleSink prints and passes to syslog, and which threshold a LogLevelTable gives
// for a provider ID. The Sink helper joins a ConsoleSink to a memory stream, a fixed clock and a
// capturing syslog function, while a separate descriptor, a pseudo-terminal or a pipe, decides
// whether it counts as a terminal. Captured texts share one vector that each new Sink clears, so a
// test works with one Sink at a time.
std::vector<std::string> syslogged;
void CaptureSyslog(const char* text) { syslogged.emplace_back(text); }
int64_t FixedClock() { return 86400 * 3 + 3600 * 13 + 60 * 5 + 9; }  // 13:05:09 UTC

// A sink writing into memory, its terminal test answered by `fd`.
class Sink {
 public:
  explicit Sink(int fd)
      : out_(open_memstream(&buffer_, &size_)), sink_(out_, fd, CaptureSyslog, FixedClock) {
    syslogged.clear();
  }
  ~Sink() {
    // Closing comes first: the stream still uses the buffer until then, and the memory it
    // allocated is left for the caller to free.
    fclose(out_);
    free(buffer_);
  }
  void Write(uint32_t provider, int level, const char* text, bool background = false,
             bool coloured = true) {
    const auto found = names_.find(provider);
    sink_.Write(found == names_.end() ? nullptr : found->second.c_str(), coloured, background,
                level, text);
  }
  std::string Printed() {
    // buffer_ and size_ are only up to date after a flush or a close.
    fflush(out_);
    return std::string(buffer_, size_);
  }

 private:
  // Declaration order matters: members are initialised in this order, so buffer_ and size_ must
  // precede out_, whose open_memstream call takes their addresses, and out_ must precede sink_.
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* out_;
  ConsoleSink sink_;
  std::map<uint32_t, std::string> names_{{0x80000000u, "core"}, {0x10000u, "camera"}};
};

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  int master_ = -1, slave_ = -1;
};

// The level picks the colour of the time: 25 gives green, 0 magenta, and 101 none even with colour
// allowed. Names are padded to six characters, so "core" gets two spaces and "camera" none.
TEST_F(Terminal, PrintsColouredAndPlainLinesInUtc) {
  Sink sink(slave_);
  sink.Write(0x80000000u, 25, "started");
  sink.Write(0x10000u, 0, "diagnostic");
  sink.Write(0x10000u, 50, "plain", false, /*coloured=*/false);
  sink.Write(0x80000000u, 101, "above the bands");
  EXPECT_EQ(sink.Printed(),
            "\x1b[32m13:05:09\x1b[36m core  \x1b[0m started\n"
            "\x1b[35m13:05:09\x1b[36m camera\x1b[0m diagnostic\n"
            "13:05:09 camera plain\n"
            "13:05:09 core   above the bands\n");
  EXPECT_TRUE(syslogged.empty());
}

TEST_F(Terminal, BackgroundSuppressesPrintingButNotSyslog) {
  Sink sink(slave_);
  sink.Write(0x80000000u, 100, "critical", /*background=*/true);
  sink.Write(0x80000000u, 75, "error", /*background=*/true);
  EXPECT_EQ(sink.Printed(), "");
  EXPECT_EQ(syslogged, std::vector<std::string>{"critical"});
}

TEST_F(Terminal, TheTerminalTestIsMadeOnceAtTheFirstCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A duplicate, so that redirecting it below leaves slave_ intact for TearDown to close.
  const int probe = dup(slave_);
  Sink sink(probe);
  sink.Write(0x80000000u, 25, "first");
  dup2(fds[1], probe);  // no longer a terminal; the answer holds
  sink.Write(0x80000000u, 25, "second");
  EXPECT_NE(sink.Printed().find("second"), std::string::npos);
  close(probe);
  close(fds[0]);
  close(fds[1]);
}

TEST(NotATerminal, OnlyLevel100ReachesSyslogAndNothingIsPrinted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Sink sink(fds[1]);
  for (int level : {0, 25, 99, 100, 101}) sink.Write(0x10000u, level, "text");
  // A null text at level 100 must be dropped before the callback, which builds a std::string from
  // its argument.
  sink.Write(0x10000u, 100, nullptr);
  EXPECT_EQ(sink.Printed(), "");
  EXPECT_EQ(syslogged, std::vector<std::string>{"text"});
  close(fds[0]);
  close(fds[1]);
}

TEST(LevelTable, StartsWithTheCoreAt25AndEveryOtherEntryUnset) {
  LogLevelTable table;
  InitLevelTable(table);
  EXPECT_EQ(LevelThreshold(table, 0x80000000u), 25);
  EXPECT_EQ(LevelThreshold(table, 0x00FE0000u), -1);
  // The low 16 bits of an ID play no part: 0x00FE1234 has 0xFE, or 254, above them and so reads
  // this entry.
  table[254].store(60);
  EXPECT_EQ(LevelThreshold(table, 0x00FE1234u), 60);
}

TEST(LevelTable, ProvidersOutsideTheTableHaveNoThreshold) {
  LogLevelTable table;
  InitLevelTable(table);
  // With every entry set, a result of -1 can only come from the index being out of range, not from
  // an unset entry.
  for (auto& entry : table) entry.store(90);
  // Index 255 and the largest index 0xFFF have no entry.
  EXPECT_EQ(LevelThreshold(table, 0x00FF0000u), -1);
  EXPECT_EQ(LevelThreshold(table, 0x0FFF0000u), -1);
  EXPECT_EQ(LevelThreshold(table, 0x00FE0000u), 90);
}

}  // namespace
