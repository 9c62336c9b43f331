// PluginInfo: one library loaded outside the table (the side log plugin).
#include "core/dvrcore.h"
#include "host/plugin_calls.h"
#include "plugin_api/dvr_records.h"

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
  DVR_INIT_RECORD(loadOut, 2);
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

  _LoadParmsIn in;
  DVR_INIT_RECORD(in, 4);
  in.core = nullptr;
  in.eventCallback = eventCallback;
  const int64_t begin = core_.Now();
  loadCode = DvrCallEntry(entryLoad, &in, &loadOut);
  loadTimeMs = host::ElapsedMs(begin, core_.Now());
  if (loadCode != 0 || loadOut.error != 0) Release();
}

PluginInfo::~PluginInfo() {
  if (reader.joinable()) reader.join();
  if (worker.joinable()) worker.join();
}

void PluginInfo::Forget() {
  entryLoad = entryUnload = entryOpen = entryClose = nullptr;
  entryWrite = entrySeek = entryIOCTL = entryRead = nullptr;
}

void PluginInfo::Release() {
  Forget();
  if (loadOut.ID == DVR_ID_NEVER_CLOSED || handle == nullptr) return;
  Loader().close(handle);
  handle = nullptr;
}

CallResult<_OpenParmsOut> PluginInfo::Open(int32_t mode) {
  _OpenParmsOut out;
  DVR_INIT_RECORD(out, 1);
  if (entryOpen != nullptr) return {DVR_ENTRY_MISSING, out};

  entryOpen = host::Symbol(handle, "Open");
  entryClose = host::Symbol(handle, "Close");
  entryWrite = host::Symbol(handle, "Write");
  entrySeek = host::Symbol(handle, "Seek");
  if (entryOpen == nullptr || entryClose == nullptr) return {DVR_ENTRY_REQUIRED_MISSING, out};

  _OpenParmsIn in;
  DVR_INIT_RECORD(in, 1);
  in.mode = mode;
  const int64_t begin = core_.Now();
  openCode = DvrCallEntry(entryOpen, &in, &out);
  openTimeMs = host::ElapsedMs(begin, core_.Now());
  return {openCode, out};
}

void PluginInfo::Log(int32_t level, const std::string& text) {
  if (entryWrite == nullptr) return;
  _WriteParmsIn in;
  DVR_INIT_RECORD(in, 1);
  in.len = static_cast<uint32_t>(text.size());
  in.data = const_cast<char*>(text.c_str());  // zero-terminated; the plugin only reads it
  in.providerID = DVR_ID_CORE;
  in.eventType = DVR_EVENT_LOG;
  in.flags = DVR_FLAG_LOG_MESSAGE;
  in.logLevel = level;
  _WriteParmsOut out;
  DVR_INIT_RECORD(out, 1);
  DvrCallEntry(entryWrite, &in, &out);
}

CallResult<_CloseParmsOut> PluginInfo::Close() {
  _CloseParmsOut out;
  DVR_INIT_RECORD(out, 1);
  if (entryClose == nullptr) return {DVR_ENTRY_MISSING, out};
  _CloseParmsIn in;
  DVR_INIT_RECORD(in, 1);
  const int result = DvrCallEntry(entryClose, &in, &out);
  entryOpen = entryClose = entryWrite = entrySeek = nullptr;
  return {result, out};
}

CallResult<_UnloadParmsOut> PluginInfo::Unload() {
  const bool close = loadOut.ID != DVR_ID_NEVER_CLOSED;
  const auto unloaded =
      host::TakeDown({fileName, reader, worker, nullptr, entryUnload, handle, close}, {});
  Forget();
  if (close) handle = nullptr;
  return unloaded;
}
