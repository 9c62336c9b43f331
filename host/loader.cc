// The dynamic-loader seam and the count of the core's unjoined threads
// (request threads, the I/O thread) inside a library.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "host/plugin_calls.h"

namespace {

void* OpenNow(const char* path) { return dlopen(path, RTLD_NOW); }
void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }
const char* LastError() { return dlerror(); }

bool IsLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);  // the reference RTLD_NOLOAD added
  return true;
}

Mutex descriptorsMutex;
// The memory files behind private instances, open while their library is.
std::map<void*, int> privateFiles GUARDED_BY(descriptorsMutex);  // handle -> memfd
// Descriptors whose /proc/self/fd path a library was opened or found by
// (host::KeepWhileLoaded); a closed library's memory file joins them.
std::set<int> namedDescriptors GUARDED_BY(descriptorsMutex);

// Closes the descriptors no loaded library answers to any more. A probe that
// finds one only takes and gives back a reference.
void CloseUnnamedDescriptors() REQUIRES(descriptorsMutex) {
  for (auto fd = namedDescriptors.begin(); fd != namedDescriptors.end();) {
    void* still = dlopen(host::DescriptorPath(*fd).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
      dlclose(still);
      ++fd;
    } else {
      close(*fd);
      fd = namedDescriptors.erase(fd);
    }
  }
  dlerror();  // the failed probes' text is nobody's error
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Copies the whole file at `from` to `to`.
bool CopyFile(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += put;
    }
  }
}

void* OpenPrivateCopy(const char* path, std::string& why) {
  const int source = open(path, O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    why = ErrnoText("open");
    return nullptr;
  }
  // Named after the file, not the descriptor path it may be given as (whose
  // link reads "<file> (deleted)" once the file is removed or replaced).
  std::error_code unresolved;
  const std::filesystem::path target = std::filesystem::read_symlink(path, unresolved);
  std::string name = (unresolved ? std::filesystem::path(path) : target).filename().string();
  if (const size_t end = name.rfind(" (deleted)"); !unresolved && end != std::string::npos) {
    name.erase(end);
  }
  const int copy = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (copy < 0) {
    why = ErrnoText("memfd_create");
    close(source);
    return nullptr;
  }
  const bool copied = CopyFile(source, copy);
  if (!copied) why = ErrnoText("copy");
  close(source);
  if (!copied) {
    close(copy);
    return nullptr;
  }
  const std::string copyPath = host::DescriptorPath(copy);
  void* handle = dlopen(copyPath.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* error = dlerror();
    why = error != nullptr ? error : "dlopen failed";
    close(copy);
    return nullptr;
  }
  MutexLock lock(descriptorsMutex);
  privateFiles[handle] = copy;
  return handle;
}

// The PT_LOAD segments with execute permission of the object whose dynamic
// section is at `dynamic`.
struct SegmentSearch {
  ElfW(Addr) bias;
  const void* dynamic;
  CodeRange* ranges;
  int room;
  int found;
};

int CollectSegments(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<SegmentSearch*>(data);
  if (info->dlpi_addr != search.bias) return 0;
  bool same = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !same; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    same = header.p_type == PT_DYNAMIC &&
           reinterpret_cast<const void*>(info->dlpi_addr + header.p_vaddr) == search.dynamic;
  }
  if (!same) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && search.found < search.room; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    search.ranges[search.found++] = {begin, begin + header.p_memsz};
  }
  return 1;
}

int ExecutableSegments(void* handle, CodeRange* ranges, int room, uintptr_t& base) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 0;
  SegmentSearch search{map->l_addr, map->l_ld, ranges, room, 0};
  dl_iterate_phdr(CollectSegments, &search);
  base = map->l_addr;
  return search.found;
}

int CloseLibrary(void* handle) {
  // Before the segments are unmapped: their addresses may be reused.
  PluginCodeRanges().Remove(handle);
  const int result = dlclose(handle);
  MutexLock lock(descriptorsMutex);
  if (auto file = privateFiles.find(handle); file != privateFiles.end()) {
    namedDescriptors.insert(file->second);
    privateFiles.erase(file);
  }
  CloseUnnamedDescriptors();
  return result;
}

}  // namespace

DynamicLoader& Loader() {
  static DynamicLoader loader{OpenNow,  FindSymbol,      CloseLibrary,      LastError,
                              IsLoaded, OpenPrivateCopy, ExecutableSegments};
  return loader;
}

namespace host {

void KeepWhileLoaded(int fd) {
  MutexLock lock(descriptorsMutex);
  namedDescriptors.insert(fd);
}

DvrEntryPoint Symbol(void* handle, const char* name) {
  // A null handle would make dlsym search the global scope.
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<DvrEntryPoint>(Loader().symbol(handle, name));
}

void RecordCodeRanges(void* handle, const std::string& path) {
  CodeRange ranges[CodeRangeTable::kRangesPerLibrary];
  uintptr_t base = 0;
  const int count = Loader().codeRanges(handle, ranges, CodeRangeTable::kRangesPerLibrary, base);
  const std::string name = std::filesystem::path(path).filename().string();
  PluginCodeRanges().Add(handle, name.c_str(), base, ranges, count);
}

}  // namespace host

void LibraryUsers::Enter() {
  MutexLock lock(mutex_);
  ++inside_;
}

void LibraryUsers::Leave() {
  MutexLock lock(mutex_);
  if (--inside_ == 0) idle_.notify_all();
}

void LibraryUsers::WaitIdle() {
  MutexLock lock(mutex_);
  while (inside_ != 0) lock.Wait(idle_);
}
