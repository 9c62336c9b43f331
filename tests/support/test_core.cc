/*
 * Captures the core's console lines in a list that tests can search or wait on, and replaces its
 * time source. WriteConsole appends under mutex_ and signals changed_, which WaitForLines sleeps
 * on; the other readers work on a copy. A separate guard swaps the payload allocation hooks.
 */
#include "tests/support/test_core.h"

namespace coretest {

TestCore::TestCore(std::string exePath) : dvrcore(std::move(exePath)) {}

int64_t TestCore::Now() {
  if (clock) return clock();
  return (manualClock_ ? 0 : dvrcore::Now()) + clockOffset_.load();
}

void TestCore::WriteConsole(uint32_t providerID, int level, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({providerID, level, text != nullptr ? text : "(null)"});
  changed_.notify_all();
}

std::vector<LogLine> TestCore::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> TestCore::LinesStartingWith(const std::string& prefix) {
  std::vector<std::string> texts;
  for (const LogLine& line : Lines()) {
    if (line.text.rfind(prefix, 0) == 0) texts.push_back(line.text);
  }
  return texts;
}

int TestCore::IndexOf(int level, const std::string& text) {
  const auto lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].level == level && lines[i].text == text) return static_cast<int>(i);
  }
  return -1;
}

bool TestCore::WaitForLines(const std::string& prefix, size_t count,
                            std::chrono::milliseconds timeout) {
  // The count is taken under the lock that WriteConsole needs, and once before any waiting, so
  // lines logged earlier count and none slips by between check and wait.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t found = 0;
    for (const LogLine& line : lines_) found += line.text.rfind(prefix, 0) == 0;
    return found >= count;
  });
}

ScopedPayloadAllocator::ScopedPayloadAllocator(PayloadAllocator allocate, PayloadFree release)
    : savedAllocate_(payloadAllocator), savedFree_(release != nullptr ? payloadFree : nullptr) {
  // A null savedFree_ records that the free was not replaced.
  payloadAllocator = allocate;
  if (release != nullptr) payloadFree = release;
}

ScopedPayloadAllocator::~ScopedPayloadAllocator() {
  // Only what was replaced is put back: threads of the core may still read
  // the other one.
  payloadAllocator = savedAllocate_;
  if (savedFree_ != nullptr) payloadFree = savedFree_;
}

}  // namespace coretest
