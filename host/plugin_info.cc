// PluginInfo: one library loaded outside the table (the side log plugin).
#include "core/dvrcore.h"
#include "host/plugin_calls.h"

PluginInfo::PluginInfo(const std::string& path, DvrEventCallback eventCallback, dvrcore& core)
    : core_(core) {
  fileName = std::filesystem::path(path).filename().string();
  // A file that is still mapped (a plugin of the table by the same path)
  // would come back as that same instance: load a private one instead.
  if (Loader().isLoaded(path.c_str())) {
    std::string why;
    handle = Loader().openPrivate(path.c_str(), why);
    if (handle == nullptr) {
      CORE_LOG(50, "%s is still loaded and no private instance of it could be loaded: %s",
               fileName.c_str(), why.c_str());
    }
  } else {
    handle = Loader().open(path.c_str());
  }
  loadOut = host::Blank<_LoadParmsOut>(2);
  if (handle == nullptr) return;

  entryLoad = host::Symbol(handle, "Load");
  entryUnload = host::Symbol(handle, "Unload");
  entryIOCTL = host::Symbol(handle, "IOCTL");
  entryRead = host::Symbol(handle, "Read");
  if (entryLoad == nullptr || entryUnload == nullptr || entryIOCTL == nullptr ||
      entryRead == nullptr) {
    loadCode = DVR_ENTRY_REQUIRED_MISSING;
    Release();
    return;
  }

  auto in = host::Blank<_LoadParmsIn>(4);
  in.core = nullptr;
  in.eventCallback = eventCallback;
  const int64_t begin = core_.Now();
  loadCode = entryLoad(&in, &loadOut);
  loadTimeMs = host::ElapsedMs(begin, core_.Now());
  if (loadCode != 0 || loadOut.error != 0) Release();
}

PluginInfo::~PluginInfo() {
  if (reader.joinable()) reader.join();
  if (worker.joinable()) worker.join();
}

void PluginInfo::Release() {
  entryLoad = entryUnload = entryOpen = entryClose = nullptr;
  entryWrite = entrySeek = entryIOCTL = entryRead = nullptr;
  if (loadOut.ID == DVR_ID_NEVER_CLOSED || handle == nullptr) return;
  Loader().close(handle);
  handle = nullptr;
}

CallResult<_OpenParmsOut> PluginInfo::Open(int32_t mode) {
  auto out = host::Blank<_OpenParmsOut>(1);
  if (entryOpen != nullptr) return {DVR_ENTRY_MISSING, out};

  entryOpen = host::Symbol(handle, "Open");
  entryClose = host::Symbol(handle, "Close");
  entryWrite = host::Symbol(handle, "Write");
  entrySeek = host::Symbol(handle, "Seek");
  if (entryOpen == nullptr || entryClose == nullptr) return {DVR_ENTRY_REQUIRED_MISSING, out};

  auto in = host::Blank<_OpenParmsIn>(1);
  in.mode = mode;
  const int64_t begin = core_.Now();
  openCode = entryOpen(&in, &out);
  openTimeMs = host::ElapsedMs(begin, core_.Now());
  return {openCode, out};
}

void PluginInfo::Log(int32_t level, const std::string& text) {
  if (entryWrite == nullptr) return;
  auto in = host::Blank<_WriteParmsIn>(1);
  in.len = static_cast<uint32_t>(text.size());
  in.data = const_cast<char*>(text.c_str());  // zero-terminated; the plugin only reads it
  in.providerID = DVR_ID_CORE;
  in.eventType = DVR_EVENT_LOG;
  in.flags = DVR_FLAG_LOG_MESSAGE;
  in.logLevel = level;
  auto out = host::Blank<_WriteParmsOut>(1);
  entryWrite(&in, &out);
}

CallResult<_CloseParmsOut> PluginInfo::Close() {
  auto out = host::Blank<_CloseParmsOut>(1);
  if (entryClose == nullptr) return {DVR_ENTRY_MISSING, out};
  auto in = host::Blank<_CloseParmsIn>(1);
  const int result = entryClose(&in, &out);
  entryOpen = entryClose = entryWrite = entrySeek = nullptr;
  return {result, out};
}

CallResult<_UnloadParmsOut> PluginInfo::Unload() {
  if (reader.joinable()) reader.join();
  if (worker.joinable()) worker.join();
  auto in = host::Blank<_UnloadParmsIn>(1);
  auto out = host::Blank<_UnloadParmsOut>(1);
  const int result = host::CallEntry(entryUnload, &in, &out);
  Release();
  return {result, out};
}
