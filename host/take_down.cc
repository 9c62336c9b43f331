// The one take-down sequence of a library: threads, request threads, Unload,
// the library itself.
#include "host/plugin_calls.h"
#include "plugin_api/dvr_records.h"

namespace host {

// Blocks until the threads lent to the plugin and the threads counted in users are out of the
// library, then calls Unload and closes it. The order matters because closing can unmap code a
// thread still runs. There is no time limit on the waits.
CallResult<_UnloadParmsOut> TakeDown(const TakeDownParts& parts,
                                     const std::function<void(const std::string&)>& progress) {
  const auto say = [&](const char* prefix) {
    if (progress) progress(prefix + parts.fileName);
  };
  if (parts.reader.joinable()) {
    say("joining readthread for ");
    parts.reader.join();
  }
  if (parts.worker.joinable()) {
    say("joining workerthread for ");
    parts.worker.join();
  }
  if (parts.users != nullptr) parts.users->WaitIdle();

  say("calling Unload for ");
  _UnloadParmsIn in;
  DVR_INIT_RECORD(in, 1);
  _UnloadParmsOut out;
  DVR_INIT_RECORD(out, 1);
  const int result = DvrCallEntry(parts.unload, &in, &out);

  // Unload has been called either way; without closeLibrary the library stays mapped.
  if (parts.closeLibrary) {
    say("unloading object ");
    if (parts.handle != nullptr) Loader().close(parts.handle);
  }
  return {result, out};
}

}  // namespace host
