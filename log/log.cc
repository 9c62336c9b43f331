#include "log/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "plugin_api/dvr_records.h"

void InitLevelTable(LogLevelTable& table) {
  for (auto& entry : table) entry.store(-1);
  table[0].store(25);
}

int LevelThreshold(const LogLevelTable& table, uint32_t providerID) {
  const uint32_t index = DVR_LEVEL_INDEX(providerID);
  if (index >= table.size()) return -1;
  return table[index].load();
}

namespace {

// The log events with every field that is not set per call already 0: a
// copy of these is cheaper than zeroing a record on every call (they are not
// constants, so that the copy stays a copy and is not turned into a fill).
_EventParmsIn MakeLogEvent(uint32_t flags) {
  _EventParmsIn event;
  DVR_INIT_RECORD(event, 1);
  event.eventType = DVR_EVENT_LOG;
  event.flags = flags;
  return event;
}
_EventParmsIn levelQueryTemplate = MakeLogEvent(DVR_FLAG_LEVEL_QUERY);
_EventParmsIn logMessageTemplate = MakeLogEvent(DVR_CORE_LOG_FLAGS);

}  // namespace

int QueryLogLevel(uint32_t providerID, DvrEventCallback entry) {
  _EventParmsIn query = levelQueryTemplate;
  query.providerID = providerID;
  _EventParmsOut out;
  DVR_INIT_RECORD(out, 1);
  entry(&query, &out);
  return out.result;
}

bool LogLevelEnabled(uint32_t providerID, DvrEventCallback entry, int level) {
  return LevelAllows(QueryLogLevel(providerID, entry), level);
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

  _EventParmsIn message = logMessageTemplate;
  message.len = stored + 1;
  message.data = text;
  message.providerID = providerID;
  message.logLevel = level;
  _EventParmsOut out;
  DVR_INIT_RECORD(out, 1);
  return entry(&message, &out);
}
