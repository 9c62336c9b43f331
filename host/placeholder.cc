// Temporary: replaced by the plugin host.
#include "core/dvrcore.h"

// Answers the plugin host's calls with fixed results and loads no library. Only the count of
// threads inside a library is live: Enter and Leave change it under one mutex, and WaitIdle blocks
// until it is zero.
DynamicLoader& Loader() {
  static DynamicLoader loader{};
  return loader;
}
void LibraryUsers::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++inside_;
}
void LibraryUsers::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Notified with the mutex held, so a waiter cannot return before the notification is done.
  if (--inside_ == 0) idle_.notify_all();
}
void LibraryUsers::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when the count is already zero; the predicate also absorbs spurious wakeups.
  idle_.wait(lock, [this] { return inside_ == 0; });
}
PluginInfo::PluginInfo(const std::string&, DvrEventCallback, dvrcore& core) : core_(core) {}
PluginInfo::~PluginInfo() = default;
CallResult<_OpenParmsOut> PluginInfo::Open(int32_t) { return {-100, {}}; }
CallResult<_CloseParmsOut> PluginInfo::Close() { return {-100, {}}; }
CallResult<_UnloadParmsOut> PluginInfo::Unload() { return {-100, {}}; }
void PluginInfo::Log(int32_t, const std::string&) {}
extern "C" int stubEventCallback(_EventParmsIn*, _EventParmsOut* out) noexcept {
  // The one field written; `out` must not be null.
  out->result = 0;
  return 0;
}
bool LoadPlugins(dvrcore&) { return false; }
void OpenPlugins(dvrcore&) {}
void StartAsyncReaders(dvrcore&) {}
void RemoveEarlyPlugin(dvrcore&) {}
bool ClosePlugins(dvrcore&, PluginInfo&) { return true; }
bool UnloadPlugins(dvrcore&, PluginInfo&) { return true; }
