// The one way a library is opened and loaded: for the table, for a library
// outside it and for plugin-info.
#include <unistd.h>

#include "host/plugin_calls.h"
#include "plugin_api/dvr_records.h"

namespace host {

namespace {

// Checks and opens the file, then opens the library through the checked
// descriptor: a private instance of it when asked for one and the file is
// mapped already. Null with `loaded.stage` and its text on failure.
void* OpenLibrary(const LibraryLoad& load, LoadedLibrary& loaded) {
  CheckedFile file = CheckedOpen(load.path, load.exeDirectory, geteuid(), getegid());
  if (file.fd < 0) {
    if (file.refusal.empty()) {
      loaded.openError = file.openError;
    } else {
      loaded.stage = LoadedLibrary::kRefused;
      loaded.refusal = file.refusal;
    }
    return nullptr;
  }
  const std::string fdPath = DescriptorPath(file.fd);
  void* handle = nullptr;
  bool named = false;  // a loaded library answers to fdPath now
  if (load.ownInstance && Loader().isLoaded(fdPath.c_str())) {
    loaded.privateInstance = true;
    named = true;
    handle = Loader().openPrivate(fdPath.c_str(), loaded.openError);
  } else {
    handle = Loader().open(fdPath.c_str());
    named = handle != nullptr;
    if (handle == nullptr) {
      const char* error = Loader().error();
      loaded.openError = NameDescriptor(error != nullptr ? error : "", file.fd, load.path);
    }
  }
  if (named) {
    KeepWhileLoaded(file.fd);
  } else {
    close(file.fd);
  }
  return handle;
}

// Looks up what `required` names; false when a required entry is missing.
bool LookUp(void* handle, Required required, EntryPoints& entries) {
  switch (required) {
    case Required::kLoad:
      for (const EntryPointName& entry : kEntryPointNames) {
        entries.*entry.member = Symbol(handle, entry.name);
      }
      return entries.Load != nullptr;
    case Required::kLoadUnloadIoctlRead:
      entries.Load = Symbol(handle, "Load");
      entries.Unload = Symbol(handle, "Unload");
      entries.IOCTL = Symbol(handle, "IOCTL");
      entries.Read = Symbol(handle, "Read");
      return entries.Load != nullptr && entries.Unload != nullptr && entries.IOCTL != nullptr &&
             entries.Read != nullptr;
  }
  return false;
}

}  // namespace

LoadedLibrary OpenAndLoad(const LibraryLoad& load) {
  LoadedLibrary loaded;
  DVR_INIT_RECORD(loaded.reply, 2);
  void* handle = OpenLibrary(load, loaded);
  if (handle == nullptr) return loaded;
  RecordCodeRanges(handle, load.path);
  if (load.opened) load.opened();

  if (!LookUp(handle, load.required, loaded.entries)) {
    Loader().close(handle);
    loaded.stage = LoadedLibrary::kEntryMissing;
    return loaded;
  }

  _LoadParmsIn in;
  DVR_INIT_RECORD(in, 4);
  in.core = load.core;
  in.eventCallback = load.eventCallback;
  const int64_t begin = load.clock.SteadyNs();
  loaded.result = DvrCallEntry(loaded.entries.Load, &in, &loaded.reply);
  loaded.loadTimeMs = ElapsedMs(begin, load.clock.SteadyNs());
  loaded.stage = LoadedLibrary::kLoadCalled;
  loaded.handle = handle;
  return loaded;
}

}  // namespace host
