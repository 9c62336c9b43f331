// The dynamic-loader seam and the count of request threads inside a library.
#include <dlfcn.h>

#include "host/plugin_calls.h"

namespace {

void* OpenNow(const char* path) { return dlopen(path, RTLD_NOW); }
void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }
int CloseLibrary(void* handle) { return dlclose(handle); }
const char* LastError() { return dlerror(); }

}  // namespace

DynamicLoader& Loader() {
  static DynamicLoader loader{OpenNow, FindSymbol, CloseLibrary, LastError};
  return loader;
}

namespace host {

DvrEntryPoint Symbol(void* handle, const char* name) {
  // A null handle would make dlsym search the global scope.
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<DvrEntryPoint>(Loader().symbol(handle, name));
}

}  // namespace host

void LibraryUsers::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++inside_;
}

void LibraryUsers::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--inside_ == 0) idle_.notify_all();
}

void LibraryUsers::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return inside_ == 0; });
}
