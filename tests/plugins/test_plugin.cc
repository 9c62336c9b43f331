// The configurable test plugin. One source, built in variants:
//   testplugin.so           all eight entry points
//   testplugin_loadonly.so  only Load (TEST_PLUGIN_LOAD_ONLY)
//   testplugin_noload.so    everything but Load (TEST_PLUGIN_NO_LOAD)
//
// A copy placed in a run directory as <name>.so reads its behaviour from
// "plugin-cfg/<name>.so" in the working directory of the core, one setting a
// line ("key value..."; '#' starts a comment), and records every call it gets
// in "journal.txt" there, one line per record, appended atomically:
//   <fileName> <what> key=value ...
//
// Settings (all optional):
//   id 0x00010000             ID of the Load reply
//   masks m0 m1 ... m8        subscription masks (class order), default 0
//   worker 1 | reads 1 | writes 1
//   load_result N | load_error N | default_log_level N
//   open_result N | close_result N | close_error N | unload_result N |
//   unload_error N | write_result N | write_error N | ioctl_result N |
//   ioctl_error N             results of those entry points
//   keep 1                    keep every payload delivered to Write
//   keep_ioctl 1              keep every configuration payload (IOCTL code 2)
//   write_sleep_ms N          spend N ms in each Write
//   packets FILE              record each packet from the parent (IOCTL code 4)
//                             whole in FILE instead of journaling it: a u32
//                             little-endian length, then the packet's bytes
//   <hook> <action> args...   actions run in order at a hook
// Hooks: load, open, worker, reader, request (in a request thread's Read),
//        write (after each Write), packet (in IOCTL code 4, on the core's I/O
//        thread, after the packet is journaled or recorded), close, unload.
//
// Every Load journals loads=N, the number of Loads this instance has had;
// every call after this instance's Unload also journals "AfterUnload".
// IOCTL code 4 (a packet from the parent) journals "Packet" with the header
// words and the payload; when the packet hook has actions, "PacketDone" once
// they have run.
// Actions:
//   log LEVEL TEXT...              a log message from this plugin
//   logas PROVIDER LEVEL TEXT...   a log message under another providerID
//   query                          a level query; journals the result
//   event TYPE FLAGS LEN [KEY [REQ]] an event with LEN payload bytes
//   events COUNT TYPE FLAGS LEN    COUNT such events, key frame first
//   request REQ TYPE FLAGS LEN     a read request (providerID 0)
//   cancel REQ                     cancel a read request
//   parent LEN [COUNT]             COUNT (default 1) malloc'd packets of LEN
//                                  bytes for the parent
//   framed LEN TARGET TYPE TAG     a malloc'd packet of LEN bytes for the
//                                  parent: a 16-byte header of those words
//                                  (little-endian), then 'P's
//   release_kept                   release every kept payload
//   wait_close                     block until Close has been called
//   sleep_ms N
//   touch FILE                     create FILE (in the working directory)
//   wait_file FILE                 block until FILE exists, at most 30 s;
//                                  journals "waited" with found=0 or 1
//   config TEXT...                 a configuration event (0x100) carrying TEXT
//   allocate MB | release_memory   take (and touch) MB mebibytes, give them back
//   identity                       journals the thread's uid, gid, groups and
//                                  capability sets, the bounding set included
//   fdflags FD                     journals whether FD is open and close-on-exec
//   leak N                         malloc N bytes and lose them (memory checkers)
//   overread N                     malloc N bytes, read the byte after them, free
//   crash                          write through a null pointer (SIGSEGV)
//   abort                          abort() (SIGABRT, raised inside the C library)
//   overflow                       recurse until the stack runs out (SIGSEGV)
// Every sent event journals "sent" with its result.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_api/dvr_plugin.h"

namespace {

struct Settings {
  uint32_t id = 0x00010000;
  uint32_t masks[DVR_SUBSCRIBABLE_CLASSES] = {};
  bool worker = false, reads = false, writes = false;
  int loadResult = 0, loadError = 0, defaultLogLevel = 0;
  int openResult = 0, closeResult = 0, closeError = 0, unloadResult = 0, unloadError = 0;
  int writeResult = 0, writeError = 0, ioctlResult = 0, ioctlError = 0;
  bool keep = false, keepIoctl = false;
  int writeSleepMs = 0;
  std::string packetsFile;
  std::vector<std::pair<std::string, std::string>> actions;  // hook, action line
};

Settings settings;
std::string fileName = "?";
DvrEventCallback callback = nullptr;

// Calls this instance got: a second Load, or any call after Unload, means
// that the host drove one instance as two.
[[maybe_unused]] int loads = 0;
[[maybe_unused]] bool unloaded = false;

std::mutex stateMutex;
std::condition_variable closedCond;
bool closed = false;           // guarded by stateMutex
std::vector<void*> kept;       // guarded by stateMutex
std::vector<char*> allocated;  // guarded by stateMutex
// The file of the `packets` setting, opened at the first packet. Packets come
// on the core's I/O thread only; Unload closes it after that thread has gone.
[[maybe_unused]] int packetsFd = -1;

uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoll(text.c_str(), nullptr, 0));
}

void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Journal(const char* format, ...) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%s ", fileName.c_str());
  va_list args;
  va_start(args, format);
  n += std::vsnprintf(line + n, sizeof line - n - 1, format, args);
  va_end(args);
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  const int fd = open("journal.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, n);
  (void)ignored;
  close(fd);
}

// Printable form of a payload for the journal: text up to the first NUL,
// non-printable bytes as '.', cut at 64 characters.
[[maybe_unused]] std::string Printable(const void* data, uint32_t len) {
  std::string out;
  const char* bytes = static_cast<const char*>(data);
  for (uint32_t i = 0; data != nullptr && i < len && i < 64 && bytes[i] != '\0'; ++i) {
    const char c = bytes[i];
    out += (c > ' ' && c < 127) ? c : '_';
  }
  return out.empty() ? "-" : out;
}

// The file name this instance was loaded from. The core loads a plugin
// through /proc/self/fd/N, a link to its file (the resolved file, when the
// plugin directory holds a symbolic link), or, for a private instance, to a
// memory file named after the original file: "/memfd:<name> (deleted)". A
// file removed or replaced since reads "<path> (deleted)" too.
[[maybe_unused]] std::string OwnFileName() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Journal), &info) == 0 || info.dli_fname == nullptr)
    return "?";
  std::string path = info.dli_fname;
  if (path.rfind("/proc/self/fd/", 0) == 0) {
    char target[512];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string link(target, static_cast<size_t>(n));
      if (const auto end = link.rfind(" (deleted)"); end != std::string::npos) link.erase(end);
      const std::string prefix = "/memfd:";
      if (link.rfind(prefix, 0) == 0) return link.substr(prefix.size());
      path = link;
    }
  }
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[maybe_unused]] void ReadSettings() {
  settings = Settings{};
  std::ifstream in("plugin-cfg/" + fileName);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    std::string rest;
    std::getline(words, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    std::istringstream values(rest);
    std::string v;
    values >> v;
    static const char* const hooks[] = {"load",  "open",   "worker", "reader", "request",
                                        "write", "packet", "close",  "unload"};
    bool isHook = false;
    for (const char* hook : hooks) isHook = isHook || key == hook;
    // "worker 1" is the setting; "worker <action>" the hook.
    if (key == "worker" && !v.empty() && (std::isdigit(static_cast<unsigned char>(v[0])) != 0)) {
      isHook = false;
    }
    if (isHook) {
      settings.actions.emplace_back(key, rest);
    } else if (key == "packets") {
      settings.packetsFile = v;
    } else if (key == "id") {
      settings.id = Number(v);
    } else if (key == "masks") {
      std::istringstream all(rest);
      for (auto& mask : settings.masks) {
        std::string m;
        if (all >> m) mask = Number(m);
      }
    } else {
      const int n = static_cast<int>(Number(v));
      if (key == "worker") settings.worker = n;
      if (key == "reads") settings.reads = n;
      if (key == "writes") settings.writes = n;
      if (key == "load_result") settings.loadResult = n;
      if (key == "load_error") settings.loadError = n;
      if (key == "default_log_level") settings.defaultLogLevel = n;
      if (key == "open_result") settings.openResult = n;
      if (key == "close_result") settings.closeResult = n;
      if (key == "close_error") settings.closeError = n;
      if (key == "unload_result") settings.unloadResult = n;
      if (key == "unload_error") settings.unloadError = n;
      if (key == "write_result") settings.writeResult = n;
      if (key == "write_error") settings.writeError = n;
      if (key == "ioctl_result") settings.ioctlResult = n;
      if (key == "ioctl_error") settings.ioctlError = n;
      if (key == "keep") settings.keep = n;
      if (key == "keep_ioctl") settings.keepIoctl = n;
      if (key == "write_sleep_ms") settings.writeSleepMs = n;
    }
  }
}

int Send(_EventParmsIn& event, const char* what) {
  _EventParmsOut out{sizeof out, 1, 0};
  if (callback == nullptr) return -1000;
  callback(&event, &out);
  Journal("sent what=%s type=0x%x req=%u result=%d", what, event.eventType, event.requestID,
          out.result);
  return out.result;
}

_EventParmsIn MakeEvent(uint32_t type, uint32_t flags, uint32_t provider) {
  _EventParmsIn event{};
  event.size = sizeof event;
  event.version = 1;
  event.providerID = provider;
  event.eventType = type;
  event.flags = flags;
  return event;
}

[[maybe_unused]] void ReleaseKept() {
  std::vector<void*> payloads;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    payloads.swap(kept);
  }
  for (void* payload : payloads) {
    _EventParmsIn release = MakeEvent(DVR_EVENT_RELEASE, 0, settings.id);
    release.data = payload;
    Send(release, "release");
  }
}

// The calling thread's user, groups and capability sets, as the kernel
// reports them for this thread.
void JournalIdentity() {
  gid_t groups[256];
  const int count = getgroups(256, groups);
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(groups[i]);
  std::string effective = "?", permitted = "?", bounding = "?";
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "CapEff:") effective = value;
    if (key == "CapPrm:") permitted = value;
    if (key == "CapBnd:") bounding = value;
  }
  Journal("identity uid=%u euid=%u gid=%u egid=%u groups=%s capeff=%s capprm=%s capbnd=%s",
          getuid(), geteuid(), getgid(), getegid(), list.empty() ? "-" : list.c_str(),
          effective.c_str(), permitted.c_str(), bounding.c_str());
}

// A null pointer the compiler cannot see through, so the write stays a write.
void* NullPointer() {
  static void* volatile null = nullptr;
  return null;
}

// The fault itself, not the undefined behaviour sanitizer's report of it.
__attribute__((no_sanitize_undefined)) void WriteThroughNull() {
  *static_cast<volatile int*>(NullPointer()) = 1;
}

// Does not return: each call keeps a page of its own frame live after the next
// call, so the recursion cannot become a loop.
unsigned Recurse(unsigned depth) {
  if (depth == 0) return 0;  // wrapped around: not before the stack is gone
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  const unsigned deeper = Recurse(depth + 1);
  return deeper + static_cast<unsigned>(frame[0]);
}

void RunAction(const std::string& line) {
  std::istringstream words(line);
  std::string action;
  words >> action;
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  auto arg = [&args](size_t i) { return i < args.size() ? Number(args[i]) : 0u; };

  if (action == "log" || action == "logas") {
    // log LEVEL TEXT... | logas PROVIDER LEVEL TEXT...
    const size_t first = action == "logas" ? 1 : 0;
    size_t at = line.find(action) + action.size();
    for (size_t i = 0; i <= first; ++i) at = line.find(args.at(i), at) + args[i].size();
    std::string text = line.substr(line.find_first_not_of(' ', at));
    _EventParmsIn event =
        MakeEvent(DVR_EVENT_LOG, DVR_FLAG_LOG_MESSAGE, first ? arg(0) : settings.id);
    event.logLevel = static_cast<int32_t>(std::strtol(args[first].c_str(), nullptr, 0));
    event.data = text.data();
    event.len = static_cast<uint32_t>(text.size() + 1);
    Send(event, "log");
  } else if (action == "query") {
    _EventParmsIn event = MakeEvent(DVR_EVENT_LOG, DVR_FLAG_LEVEL_QUERY, settings.id);
    Send(event, "query");
  } else if (action == "event" || action == "events") {
    const bool many = action == "events";
    const uint32_t count = many ? arg(0) : 1;
    const size_t base = many ? 1 : 0;
    std::vector<uint8_t> payload(arg(base + 2));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < count; ++i) {
      _EventParmsIn event = MakeEvent(arg(base), arg(base + 1), settings.id);
      event.len = static_cast<uint32_t>(payload.size());
      event.data = payload.empty() ? nullptr : payload.data();
      event.keyFrame = many ? (i == 0) : static_cast<uint8_t>(arg(3));
      event.requestID = many ? 0 : arg(4);
      Send(event, "event");
    }
  } else if (action == "request") {
    std::vector<uint8_t> payload(arg(3), 0x5A);
    _EventParmsIn event = MakeEvent(arg(1), arg(2), 0);
    event.requestID = arg(0);
    event.len = static_cast<uint32_t>(payload.size());
    event.data = payload.empty() ? nullptr : payload.data();
    Send(event, "request");
  } else if (action == "cancel") {
    _EventParmsIn event = MakeEvent(DVR_EVENT_CANCEL, 0, 0);
    event.requestID = arg(0);
    Send(event, "cancel");
  } else if (action == "parent") {
    // parent LEN [COUNT]: COUNT (default 1) packets of LEN bytes
    const uint32_t count = args.size() > 1 ? arg(1) : 1;
    for (uint32_t i = 0; i < count; ++i) {
      _EventParmsIn event = MakeEvent(DVR_EVENT_TO_PARENT, 0, settings.id);
      event.len = arg(0);
      event.data = std::malloc(event.len ? event.len : 1);
      std::memset(event.data, 'P', event.len);
      Send(event, "parent");
    }
  } else if (action == "framed") {
    // framed LEN TARGET TYPE TAG: a packet with a header of those words
    _EventParmsIn event = MakeEvent(DVR_EVENT_TO_PARENT, 0, settings.id);
    event.len = std::max<uint32_t>(arg(0), 16);
    auto* bytes = static_cast<uint8_t*>(std::malloc(event.len));
    std::memset(bytes, 'P', event.len);
    for (uint32_t w = 0; w < 4; ++w) {
      for (uint32_t b = 0; b < 4; ++b) bytes[4 * w + b] = static_cast<uint8_t>(arg(w) >> (8 * b));
    }
    event.data = bytes;
    Send(event, "framed");
  } else if (action == "release_kept") {
    ReleaseKept();
  } else if (action == "wait_close") {
    std::unique_lock<std::mutex> lock(stateMutex);
    closedCond.wait(lock, [] { return closed; });
  } else if (action == "sleep_ms") {
    std::this_thread::sleep_for(std::chrono::milliseconds(arg(0)));
  } else if (action == "touch" && !args.empty()) {
    const int fd = open(args[0].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  } else if (action == "wait_file" && !args.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool found = false;
    while (!(found = access(args[0].c_str(), F_OK) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Journal("waited file=%s found=%d", args[0].c_str(), found);
  } else if (action == "config") {
    // config TEXT...: a configuration event (class 0x100) with TEXT and its NUL
    std::string text = line.substr(line.find_first_not_of(' ', line.find("config") + 6));
    _EventParmsIn event = MakeEvent(DVR_EVENT_CONFIG, 0, settings.id);
    event.data = text.data();
    event.len = static_cast<uint32_t>(text.size() + 1);
    Send(event, "config");
  } else if (action == "allocate") {
    // allocate MB: MB mebibytes, every page touched, kept until release_memory
    const size_t bytes = static_cast<size_t>(arg(0)) << 20;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block != nullptr) std::memset(block, 1, bytes);
    std::lock_guard<std::mutex> lock(stateMutex);
    allocated.push_back(block);
  } else if (action == "release_memory") {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (char* block : allocated) std::free(block);
    allocated.clear();
  } else if (action == "identity") {
    JournalIdentity();
  } else if (action == "leak") {
    // Only the journal keeps the address, as text: the block is lost.
    Journal("leak bytes=%u at=%p", arg(0), std::malloc(arg(0)));
  } else if (action == "overread") {
    char* block = static_cast<char*>(std::malloc(arg(0)));
    const volatile char* past = block + arg(0);
    Journal("overread byte=%d", *past);
    std::free(block);
  } else if (action == "crash") {
    Journal("crash");
    WriteThroughNull();
  } else if (action == "abort") {
    Journal("abort");
    std::abort();
  } else if (action == "overflow") {
    Journal("overflow");
    Journal("overflow depth=%u", Recurse(1));
  } else if (action == "fdflags") {
    const int flags = fcntl(static_cast<int>(arg(0)), F_GETFD);
    Journal("fdflags fd=%u open=%d cloexec=%d", arg(0), flags >= 0,
            flags >= 0 && (flags & FD_CLOEXEC) != 0);
  }
}

// Appends one record of the `packets` file: the length, then the bytes.
[[maybe_unused]] void RecordPacket(const uint8_t* bytes, uint32_t length) {
  if (packetsFd < 0) {
    packetsFd = open(settings.packetsFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  std::string record(4, '\0');
  for (int b = 0; b < 4; ++b) record[b] = static_cast<char>(length >> (8 * b));
  if (bytes != nullptr) record.append(reinterpret_cast<const char*>(bytes), length);
  if (packetsFd < 0 ||
      write(packetsFd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
    Journal("PacketNotRecorded length=%u", length);
  }
}

[[maybe_unused]] void CheckLoaded(const char* entry) {
  if (unloaded) Journal("AfterUnload entry=%s", entry);
}

// Runs the actions of `hook`; false when it has none.
[[maybe_unused]] bool RunHook(const char* hook) {
  bool ran = false;
  for (const auto& [name, line] : settings.actions) {
    if (name != hook) continue;
    RunAction(line);
    ran = true;
  }
  return ran;
}

// The packet hook; its end is journaled, and a hook that outlasted this
// instance's Unload journals "AfterUnload" (if the library is still mapped).
[[maybe_unused]] void RunPacketHook() {
  if (!RunHook("packet")) return;
  CheckLoaded("IOCTL");
  Journal("PacketDone");
}

}  // namespace

extern "C" {

#ifndef TEST_PLUGIN_NO_LOAD
int Load(void* inRecord, void* outRecord) {
  auto* in = static_cast<_LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  fileName = OwnFileName();
  ReadSettings();
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    closed = false;
  }
  callback = in->eventCallback;
  ++loads;
  Journal("Load size=%u version=%u core=%s outsize=%u outversion=%u outzero=%d loads=%d", in->size,
          in->version, in->core ? "set" : "null", out->size, out->version,
          out->ID == 0 && out->error == 0 && out->defaultLogLevel == 0 && !out->wantsWorkerThread,
          loads);
  out->ID = settings.id;
  std::memcpy(out->eventMasks, settings.masks, sizeof settings.masks);
  out->wantsWorkerThread = settings.worker;
  out->servesReads = settings.reads;
  out->acceptsWrites = settings.writes;
  out->error = settings.loadError;
  out->defaultLogLevel = settings.defaultLogLevel;
  RunHook("load");
  return settings.loadResult;
}
#endif

#ifndef TEST_PLUGIN_LOAD_ONLY
int Open(void* inRecord, void*) {
  auto* in = static_cast<_OpenParmsIn*>(inRecord);
  CheckLoaded("Open");
  Journal("Open size=%u mode=%d", in->size, in->mode);
  RunHook("open");
  return settings.openResult;
}

int Close(void* inRecord, void* outRecord) {
  auto* in = static_cast<_CloseParmsIn*>(inRecord);
  auto* out = static_cast<_CloseParmsOut*>(outRecord);
  CheckLoaded("Close");
  Journal("Close size=%u", in->size);
  RunHook("close");
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    closed = true;
  }
  closedCond.notify_all();
  out->error = settings.closeError;
  return settings.closeResult;
}

int Unload(void* inRecord, void* outRecord) {
  auto* in = static_cast<_UnloadParmsIn*>(inRecord);
  auto* out = static_cast<_UnloadParmsOut*>(outRecord);
  CheckLoaded("Unload");
  Journal("Unload size=%u", in->size);
  RunHook("unload");
  if (packetsFd >= 0) close(packetsFd);
  packetsFd = -1;
  unloaded = true;
  out->error = settings.unloadError;
  return settings.unloadResult;
}

int Read(void* inRecord, void*) {
  auto* in = static_cast<_ReadParmsIn*>(inRecord);
  Journal("Read size=%u onThread=%u len=%u req=%u data=%s", in->size, in->onThread, in->len,
          in->requestID, Printable(in->data, in->len).c_str());
  RunHook(in->requestID == 0 ? "reader" : "request");
  Journal("ReadDone req=%u", in->requestID);
  return 0;
}

int Write(void* inRecord, void* outRecord) {
  auto* in = static_cast<_WriteParmsIn*>(inRecord);
  auto* out = static_cast<_WriteParmsOut*>(outRecord);
  const bool text = in->eventType & DVR_EVENT_LOG;
  CheckLoaded("Write");
  Journal("Write size=%u len=%u provider=0x%x type=0x%x flags=0x%x level=%d key=%u req=%u text=%s",
          in->size, in->len, in->providerID, in->eventType, in->flags, in->logLevel, in->keyFrame,
          in->requestID, text ? Printable(in->data, in->len).c_str() : "-");
  if (settings.writeSleepMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.writeSleepMs));
  }
  if (settings.keep && in->data != nullptr) {
    std::lock_guard<std::mutex> lock(stateMutex);
    kept.push_back(in->data);
    out->keep = 1;
  }
  out->error = settings.writeError;
  RunHook("write");
  return settings.writeResult;
}

int Seek(void*, void*) {
  Journal("Seek");
  return 0;
}

int IOCTL(void* inRecord, void* outRecord) {
  auto* in = static_cast<_IoctlParmsIn*>(inRecord);
  auto* out = static_cast<_IoctlParmsOut*>(outRecord);
  if (in->code == DVR_IOCTL_PARENT_PACKET && !settings.packetsFile.empty()) {
    RecordPacket(static_cast<const uint8_t*>(in->data), in->length);
    RunPacketHook();
    out->error = settings.ioctlError;
    return settings.ioctlResult;
  }
  if (in->code == DVR_IOCTL_PARENT_PACKET) {
    // The packet's header words, then its payload.
    uint32_t words[4] = {};
    const auto* bytes = static_cast<const uint8_t*>(in->data);
    if (bytes != nullptr && in->length >= 16) std::memcpy(words, bytes, sizeof words);
    Journal("Packet size=%u block=%u length=%u header=%u,0x%x,%u,%u payload=%s outcode=%u",
            in->size, in->blockSize, in->length, words[0], words[1], words[2], words[3],
            in->length > 16 ? Printable(bytes + 16, in->length - 16).c_str() : "-", out->code);
    RunPacketHook();
    out->error = settings.ioctlError;
    return settings.ioctlResult;
  }
  Journal("IOCTL code=%u size=%u block=%u length=%u data=%s", in->code, in->size, in->blockSize,
          in->length, in->code == DVR_IOCTL_WORKER ? "-" : Printable(in->data, in->length).c_str());
  if (in->code == DVR_IOCTL_WORKER) {
    RunHook("worker");
    Journal("WorkerDone");
    return 0;
  }
  if (in->code == DVR_IOCTL_CONFIG && settings.keepIoctl && in->data != nullptr) {
    std::lock_guard<std::mutex> lock(stateMutex);
    kept.push_back(in->data);
    out->keep = 1;
  }
  out->error = settings.ioctlError;
  return settings.ioctlResult;
}
#endif

}  // extern "C"
