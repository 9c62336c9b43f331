#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "log/log.h"

void InitLevelTable(LogLevelTable& table) {
  for (auto& entry : table) entry.store(-1);
  table[0].store(25);
}

int LevelThreshold(const LogLevelTable& table, uint32_t providerID) {
  const uint32_t index = DVR_LEVEL_INDEX(providerID);
  if (index >= table.size()) return -1;
  return table[index].load();
}

int QueryLogLevel(uint32_t providerID, DvrEventCallback entry) {
  _EventParmsIn query{};
  query.size = sizeof query;
  query.version = 1;
  query.providerID = providerID;
  query.eventType = DVR_EVENT_LOG;
  query.flags = DVR_FLAG_LEVEL_QUERY;
  _EventParmsOut out{sizeof out, 1, 0};
  entry(&query, &out);
  return out.result;
}

bool LogLevelEnabled(uint32_t providerID, DvrEventCallback entry, int level) {
  const int threshold = QueryLogLevel(providerID, entry);
  return threshold < 0 || level >= threshold;
}

int LogMessage(uint32_t providerID, DvrEventCallback entry, int level, const char* format, ...) {
  if (entry == nullptr) return 0;
  if (!LogLevelEnabled(providerID, entry, level)) return 0;

  char text[512];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (written <= 0) return written;
  const uint32_t stored = std::min<uint32_t>(static_cast<uint32_t>(written), sizeof text - 1);

  _EventParmsIn message{};
  message.size = sizeof message;
  message.version = 1;
  message.len = stored + 1;
  message.data = text;
  message.providerID = providerID;
  message.eventType = DVR_EVENT_LOG;
  message.flags = DVR_CORE_LOG_FLAGS;
  message.logLevel = level;
  _EventParmsOut out{sizeof out, 1, 0};
  return entry(&message, &out);
}
