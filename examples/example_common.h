// What the sample plugins share: their settings file and their log call.
// Header-only, plain C++17, nothing but the installed plugin headers.
#pragma once

#include <dvr/dvr_records.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace example {

// A settings file in the core's working directory: one "key value..." a
// line, '#' starts a comment. A missing file is no error: every setting has
// a default that works without one. A key may repeat; Text and Number take
// its last line, All every line.
class Settings {
 public:
  explicit Settings(const char* fileName) {
    std::ifstream in(fileName);
    for (std::string line; std::getline(in, line);) {
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string key, value;
      if (!(words >> key)) continue;
      std::getline(words >> std::ws, value);
      value.erase(value.find_last_not_of(" \t\r") + 1);
      lines_.emplace_back(key, value);
    }
  }

  std::string Text(const std::string& key, const std::string& fallback) const {
    std::string value = fallback;
    for (const auto& [k, v] : lines_) {
      if (k == key) value = v;
    }
    return value;
  }

  // Decimal, or hexadecimal with 0x; the fallback when absent or unreadable.
  long long Number(const std::string& key, long long fallback) const {
    const std::string text = Text(key, "");
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    return text.empty() || *end != '\0' ? fallback : value;
  }

  std::vector<std::string> All(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : lines_) {
      if (k == key) values.push_back(v);
    }
    return values;
  }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Asks the core for `providerID`'s log threshold (class 0x40, flags 0x1):
// -1 for "none set", else 0..100.
inline int LogThreshold(DvrEventCallback callback, uint32_t providerID) {
  _EventParmsIn query;
  _EventParmsOut answer;
  DVR_INIT_RECORD(query, 1);
  DVR_INIT_RECORD(answer, 1);
  query.providerID = providerID;
  query.eventType = DVR_EVENT_LOG;
  query.flags = DVR_FLAG_LEVEL_QUERY;
  callback(&query, &answer);
  return answer.result;
}

// Sends a log message (class 0x40, flags 0x2) as `providerID`; any thread.
// The threshold is asked first and the text is formatted only when the line
// passes it. The core copies the text, so a buffer on the stack will do; len
// counts the terminating NUL.
inline void Log(DvrEventCallback callback, uint32_t providerID, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
inline void Log(DvrEventCallback callback, uint32_t providerID, int level, const char* format,
                ...) {
  if (callback == nullptr) return;
  const int threshold = LogThreshold(callback, providerID);
  if (threshold != -1 && level < threshold) return;
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  _EventParmsIn event;
  _EventParmsOut out;
  DVR_INIT_RECORD(event, 1);
  DVR_INIT_RECORD(out, 1);
  event.providerID = providerID;
  event.eventType = DVR_EVENT_LOG;
  event.flags = DVR_FLAG_LOG_MESSAGE;
  event.logLevel = level;
  event.data = text;
  event.len = static_cast<uint32_t>(n < static_cast<int>(sizeof text) ? n : sizeof text - 1) + 1;
  callback(&event, &out);
}

}  // namespace example
