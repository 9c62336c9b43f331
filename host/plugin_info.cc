// PluginInfo: one library loaded outside the table (the side log plugin).
#include "host/plugin_calls.h"
#include "host/rules.h"
#include "log/core_log.h"
#include "plugin_api/dvr_records.h"

// Runs one plugin library from load to unload, passing requests as initialised records through the
// entry points it keeps. The constructor loads the library and takes over handle and entry points
// only once Load was called; after a failed Load it gives them up again through Release. Log does
// nothing until Open has found Write, and Close clears what Open looked up, so a later Open starts
// afresh. Unload joins the threads and ends the library's use; the destructor only joins them.
PluginInfo::PluginInfo(const std::string& path, DvrEventCallback eventCallback, Clock& clock,
                       const std::string& exeDirectory)
    : clock_(clock) {
  fileName = std::filesystem::path(path).filename().string();
  // A file that is still mapped (a plugin of the table by the same path)
  // would come back as that same instance: a private one is loaded instead.
  const host::LoadedLibrary loaded =
      host::OpenAndLoad({.path = path,
                         .exeDirectory = exeDirectory,
                         .required = host::Required::kLoadUnloadIoctlRead,
                         .ownInstance = true,
                         .core = nullptr,
                         .eventCallback = eventCallback,
                         .clock = clock});
  // Kept for every outcome, since Release and Unload read the ID in it to decide whether the
  // library may be closed.
  loadOut = loaded.reply;
  switch (loaded.stage) {
    case host::LoadedLibrary::kRefused: {
      const host::Rejection rejection = host::Refused(fileName, loaded.refusal);
      CORE_LOG(rejection.level, "%s", rejection.line.c_str());
      return;
    }
    case host::LoadedLibrary::kNotOpened:
      if (loaded.privateInstance) {
        CORE_LOG(50, "%s is still loaded and no private instance of it could be loaded: %s",
                 fileName.c_str(), loaded.openError.c_str());
      }
      return;
    case host::LoadedLibrary::kEntryMissing:
      // Released already: no entry point kept, the library closed.
      loadCode = DVR_ENTRY_REQUIRED_MISSING;
      return;
    case host::LoadedLibrary::kLoadCalled:
      break;
  }
  handle = loaded.handle;
  entries = loaded.entries;
  loadCode = loaded.result;
  loadTimeMs = loaded.loadTimeMs;
  // Either a nonzero result or an error in the reply counts as failure. Unload is not called then,
  // but loadCode and loadOut stay readable.
  if (loadCode != 0 || loadOut.error != 0) Release();
}

PluginInfo::~PluginInfo() {
  if (reader.joinable()) reader.join();
  if (worker.joinable()) worker.join();
}

// Drops the entry points even when the library itself stays mapped, so nothing calls into it
// through this object afterwards. It joins no thread, so it must run before one is started.
void PluginInfo::Release() {
  entries = {};
  if (loadOut.ID == DVR_ID_NEVER_CLOSED || handle == nullptr) return;
  Loader().close(handle);
  handle = nullptr;
}

CallResult<_OpenParmsOut> PluginInfo::Open(int32_t mode) {
  _OpenParmsOut out;
  DVR_INIT_RECORD(out, 1);
  // A second Open before Close leaves the plugin alone and returns an output record that is only
  // initialised.
  if (entries.Open != nullptr) return {kAlreadyOpened, out};

  entries.Open = host::Symbol(handle, "Open");
  entries.Close = host::Symbol(handle, "Close");
  entries.Write = host::Symbol(handle, "Write");
  entries.Seek = host::Symbol(handle, "Seek");
  // Write and Seek may be missing: Log checks for Write itself.
  if (entries.Open == nullptr || entries.Close == nullptr) {
    return {DVR_ENTRY_REQUIRED_MISSING, out};
  }

  _OpenParmsIn in;
  DVR_INIT_RECORD(in, 1);
  in.mode = mode;
  const int64_t begin = clock_.SteadyNs();
  openCode = DvrCallEntry(entries.Open, &in, &out);
  openTimeMs = host::ElapsedMs(begin, clock_.SteadyNs());
  return {openCode, out};
}

void PluginInfo::Log(int32_t level, const std::string& text) {
  if (entries.Write == nullptr) return;
  _WriteParmsIn in;
  DVR_INIT_RECORD(in, 1);
  // The length leaves out the terminating zero: "abc" gives 3.
  in.len = static_cast<uint32_t>(text.size());
  in.data = const_cast<char*>(text.c_str());  // zero-terminated; the plugin only reads it
  in.providerID = DVR_ID_CORE;
  in.eventType = DVR_EVENT_LOG;
  in.flags = DVR_FLAG_LOG_MESSAGE;
  in.logLevel = level;
  _WriteParmsOut out;
  DVR_INIT_RECORD(out, 1);
  DvrCallEntry(entries.Write, &in, &out);
}

CallResult<_CloseParmsOut> PluginInfo::Close() {
  _CloseParmsOut out;
  DVR_INIT_RECORD(out, 1);
  if (entries.Close == nullptr) return {DVR_ENTRY_MISSING, out};
  _CloseParmsIn in;
  DVR_INIT_RECORD(in, 1);
  const int result = DvrCallEntry(entries.Close, &in, &out);
  // Cleared whatever the plugin returned, so a second Close answers DVR_ENTRY_MISSING.
  entries.Open = entries.Close = entries.Write = entries.Seek = nullptr;
  return {result, out};
}

CallResult<_UnloadParmsOut> PluginInfo::Unload() {
  const bool close = loadOut.ID != DVR_ID_NEVER_CLOSED;
  // The null stands for the table record's users: this library has none to wait for.
  const auto unloaded =
      host::TakeDown({fileName, reader, worker, nullptr, entries.Unload, handle, close}, {});
  entries = {};
  if (close) handle = nullptr;
  return unloaded;
}
