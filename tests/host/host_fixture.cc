/*
 * Stands between the plugin host and the dynamic loader so that tests can watch and steer what the
 * host loads. LoaderSpy swaps the function table behind Loader() for the Spy functions, which send
 * registered paths to fakes and the rest to the real loader, noting file names on the way. A
 * fake's symbols resolve to the Fake functions, which store the raw records in the one FakeState.
 * Both states are process-wide, and constructing a LoaderSpy resets them. HostTest puts a run
 * directory and a core around the spy, and its destructor shuts plugins down while the spy is
 * still installed.
 */
#include "tests/host/host_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace hosttest {

namespace fs = std::filesystem;

// ---- fake libraries -------------------------------------------------------

FakeState& Fakes() {
  // Lives for the whole process, so its contents outlast a test until the next LoaderSpy clears
  // them.
  static FakeState state;
  return state;
}

// Returns a copy, so the caller can read it without the lock while other threads go on recording.
// An entry that was never called gives an empty list.
std::vector<Capture> FakeState::Calls(const std::string& entry) {
  std::lock_guard<std::mutex> lock(mutex);
  return calls[entry];
}

// Takes no lock itself: Calls does, and the mutex is not recursive.
std::vector<std::string> FakeState::Written() {
  std::vector<std::string> texts;
  for (const Capture& call : Calls("Write")) texts.push_back(call.text);
  return texts;
}

namespace {

// In and Out fix how many bytes are copied, so they must be the record types of the entry point
// that calls this.
template <typename In, typename Out>
Capture Record(const std::string& entry, void* in, void* out) {
  Capture capture;
  const auto* inBytes = static_cast<const uint8_t*>(in);
  const auto* outBytes = static_cast<const uint8_t*>(out);
  capture.in.assign(inBytes, inBytes + sizeof(In));
  capture.out.assign(outBytes, outBytes + sizeof(Out));
  // Only Write's record points to text. It is copied during the call, so the capture does not
  // depend on how long the host keeps its buffer.
  if constexpr (std::is_same_v<In, _WriteParmsIn>) {
    const auto* write = static_cast<const _WriteParmsIn*>(in);
    const char* data = static_cast<const char*>(write->data);
    if (data != nullptr) {
      capture.text.assign(data, write->len);
      // Reads the byte after the text, so the buffer must hold len + 1 bytes: for "abc" with len
      // 3, data[3] is tested.
      capture.zeroTerminated = data[write->len] == '\0';
    }
  }
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  Fakes().calls[entry].push_back(capture);
  return capture;
}

// Record must come first: it captures the output record before the reply overwrites it. It also
// releases the mutex on return, so locking before that call would deadlock.
int FakeLoad(void* in, void* out) {
  Record<_LoadParmsIn, _LoadParmsOut>("Load", in, out);
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  std::memcpy(out, &Fakes().reply, sizeof(_LoadParmsOut));
  return Fakes().loadResult;
}
int FakeUnload(void* in, void* out) {
  Record<_UnloadParmsIn, _UnloadParmsOut>("Unload", in, out);
  return 0;
}
int FakeOpen(void* in, void* out) {
  Record<_OpenParmsIn, _OpenParmsOut>("Open", in, out);
  return 0;
}
int FakeClose(void* in, void* out) {
  Record<_CloseParmsIn, _CloseParmsOut>("Close", in, out);
  return 0;
}
int FakeRead(void* in, void* out) {
  Record<_ReadParmsIn, _ReadParmsOut>("Read", in, out);
  return 0;
}
int FakeWrite(void* in, void* out) {
  Record<_WriteParmsIn, _WriteParmsOut>("Write", in, out);
  return 0;
}
// Records nothing, so Calls("Seek") stays empty however often the host seeks.
int FakeSeek(void*, void*) { return 0; }
int FakeIOCTL(void* in, void* out) {
  Record<_IoctlParmsIn, _IoctlParmsOut>("IOCTL", in, out);
  return 0;
}

const std::map<std::string, DvrEntryPoint>& FakeEntries() {
  static const std::map<std::string, DvrEntryPoint> entries = {
      {"Load", FakeLoad}, {"Unload", FakeUnload}, {"Open", FakeOpen}, {"Close", FakeClose},
      {"Read", FakeRead}, {"Write", FakeWrite},   {"Seek", FakeSeek}, {"IOCTL", FakeIOCTL}};
  return entries;
}

}  // namespace

DvrEntryPoint FakeEntry(const std::string& entry) { return FakeEntries().at(entry); }

namespace {

// The object's address serves as the library handle, and entries holds the symbol names that a
// lookup will find.
struct FakeLibrary {
  std::set<std::string> entries;
};

// The spy's state; the loader seam takes plain functions.
struct SpyState {
  std::mutex mutex;
  DynamicLoader previous{};
  std::map<std::string, std::unique_ptr<FakeLibrary>> fakes;  // path -> library
  std::map<void*, std::string> names;                         // handle -> file name
  std::vector<std::string> opened;
  std::vector<std::string> closed;
  std::vector<std::string> openedPrivately;
  bool failPrivate = false;
};

SpyState& Spy() {
  static SpyState state;
  return state;
}

// The file behind a path the host hands the loader: the host loads the file
// it checked through its descriptor, as /proc/self/fd/N (whose link reads
// "<path> (deleted)" once the file is removed or replaced).
std::string FilePath(const std::string& path) {
  std::error_code error;
  // rfind with position 0 tests for a prefix. A link text of "/tmp/a.so (deleted)" yields
  // "/tmp/a.so", so a fake is still found after its file is removed.
  if (path.rfind("/proc/self/fd/", 0) == 0) {
    std::string target = fs::read_symlink(path, error).string();
    if (const auto end = target.rfind(" (deleted)"); end != std::string::npos) target.erase(end);
    if (!error) return target;
  }
  // Resolves links and dots even if the last components do not exist. AddFake builds its keys
  // through this function too, so different spellings of one path meet at the same key.
  const fs::path canonical = fs::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

std::string FileName(const std::string& path) {
  return fs::path(FilePath(path)).filename().string();
}

// Compares addresses and never dereferences the handle, so real handles may be passed. The caller
// must already hold the spy's mutex.
bool IsFake(void* handle) {
  for (const auto& [path, library] : Spy().fakes) {
    if (library.get() == handle) return true;
  }
  return false;
}

void* SpyOpen(const char* path) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  void* handle = nullptr;
  if (auto fake = Spy().fakes.find(FilePath(path)); fake != Spy().fakes.end()) {
    handle = fake->second.get();
  } else {
    handle = dlopen(path, RTLD_NOW);
  }
  if (handle != nullptr) {
    // The name is stored now because a close brings only the handle. Failed opens are not counted.
    Spy().names[handle] = FileName(path);
    Spy().opened.push_back(FileName(path));
  }
  return handle;
}

void* SpySymbol(void* handle, const char* name) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  if (!IsFake(handle)) return dlsym(handle, name);
  const auto* library = static_cast<FakeLibrary*>(handle);
  // A name the fake was not given yields null, as dlsym does for a missing symbol.
  if (library->entries.count(name) == 0) return nullptr;
  return reinterpret_cast<void*>(FakeEntries().at(name));
}

int SpyClose(void* handle) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  const auto name = Spy().names.find(handle);
  // Names stay in the map after a close, so a second close of the same handle is listed by name
  // again. "?" marks a handle that the spy never named.
  Spy().closed.push_back(name != Spy().names.end() ? name->second : "?");
  return IsFake(handle) ? 0 : Spy().previous.close(handle);
}

const char* SpyError() { return dlerror(); }

bool SpyIsLoaded(const char* path) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  // A registered fake counts as not loaded, even while the host has it open.
  if (Spy().fakes.count(FilePath(path)) != 0) return false;
  return Spy().previous.isLoaded(path);
}

// Does not consult the fakes: a registered path also goes to the previous loader. Successes go
// into their own list, so OpenCount does not include them.
void* SpyOpenPrivate(const char* path, std::string& why) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  if (Spy().failPrivate) {
    why = "refused by the test";
    return nullptr;
  }
  void* handle = Spy().previous.openPrivate(path, why);
  if (handle != nullptr) {
    Spy().names[handle] = FileName(path);
    Spy().openedPrivately.push_back(FileName(path));
  }
  return handle;
}

int SpyCodeRanges(void* handle, CodeRange* ranges, int room, uintptr_t& base) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  // For a fake this reports zero ranges and leaves base untouched.
  return IsFake(handle) ? 0 : Spy().previous.codeRanges(handle, ranges, room, base);
}

int Count(const std::vector<std::string>& names, const std::string& name) {
  int count = 0;
  for (const auto& each : names) count += each == name;
  return count;
}

}  // namespace

// The current table must be saved before it is replaced, or the spy would forward calls to itself.
// For the same reason two spies must not be alive at once. The spy's mutex is taken before the
// fakes' one; code that needs both must keep this order.
LoaderSpy::LoaderSpy() {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  Spy().previous = Loader();
  Spy().fakes.clear();
  Spy().names.clear();
  Spy().opened.clear();
  Spy().closed.clear();
  Spy().openedPrivately.clear();
  Spy().failPrivate = false;
  Loader() = DynamicLoader{SpyOpen,     SpySymbol,      SpyClose,     SpyError,
                           SpyIsLoaded, SpyOpenPrivate, SpyCodeRanges};
  std::lock_guard<std::mutex> fakes(Fakes().mutex);
  Fakes().calls.clear();
  Fakes().reply = _LoadParmsOut{};
  Fakes().loadResult = 0;
}

LoaderSpy::~LoaderSpy() {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  Loader() = Spy().previous;
}

// Registering the same path again destroys the earlier library, so handles obtained for it become
// invalid.
void LoaderSpy::AddFake(const std::string& path, const std::set<std::string>& entries) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  Spy().fakes[FilePath(path)] = std::make_unique<FakeLibrary>(FakeLibrary{entries});
}

// The path must have been registered with AddFake, otherwise at() throws. Naming the handle lets a
// later close be listed by file name; OpenCount is not affected.
void* LoaderSpy::FakeHandle(const std::string& path) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  void* handle = Spy().fakes.at(FilePath(path)).get();
  Spy().names[handle] = FileName(path);
  return handle;
}

std::vector<std::string> LoaderSpy::Closed() {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  return Spy().closed;
}

// Closed() takes the lock, so taking it here as well would deadlock.
int LoaderSpy::ClosedCount(const std::string& fileName) { return Count(Closed(), fileName); }

// Matches the file name alone, so files of the same name in plugins and protected-plugins are
// counted together.
int LoaderSpy::OpenCount(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  return Count(Spy().opened, fileName);
}

// Closing removes nothing from this list, so the count covers all successful private opens since
// the spy was installed.
int LoaderSpy::PrivateOpenCount(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  return Count(Spy().openedPrivately, fileName);
}

void LoaderSpy::FailPrivateLoads() {
  std::lock_guard<std::mutex> lock(Spy().mutex);
  Spy().failPrivate = true;
}

// ---- HostTest -------------------------------------------------------------

HostTest::HostTest() {
  fs::create_directory(dir_ / "plugins");
  fs::create_directory(dir_ / "protected-plugins");
  previousDirectory_ = fs::current_path();
  // The test plugins read their settings from and journal into the working
  // directory.
  fs::current_path(dir_);
  core_ = std::make_unique<TestCore>((dir_ / "core").string());
  {
    // What Init would have done for the names; level-0 lines are wanted.
    core_->providerNames.Set(kCoreProviderID, "core");
  }
  core_->logLevels[0].store(0);
  // Events that plugins send are answered as refused instead of piling up
  // in a queue that no dispatch loop empties.
  core_->stopRequested = true;
}

// The order matters: closing plugins needs the core and the spy, and the working directory must be
// left before scratch_, a member destroyed after this body, goes away.
HostTest::~HostTest() {
  ShutDown();
  core_.reset();
  fs::current_path(previousDirectory_);
}

fs::path HostTest::AddPlugin(const std::string& name, const std::string& settings,
                             const std::string& subdir, const std::string& variant) {
  return coretest::AddTestPlugin(dir_, subdir, name, settings, variant);
}

fs::path HostTest::AddFake(const std::string& name, const std::set<std::string>& entries,
                           const std::string& subdir) {
  const fs::path path = dir_ / subdir / name;
  fs::create_directories(path.parent_path());
  // Writes a single zero byte; the stream closes at the end of the statement, before the path is
  // registered.
  std::ofstream(path).put('\0');
  spy_.AddFake(path.string(), entries);
  return path;
}

void HostTest::WriteFile(const fs::path& relative, const std::string& content) {
  const fs::path path = dir_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> HostTest::Journal() { return coretest::JournalLines(dir_); }

std::vector<std::string> HostTest::Journal(const std::string& plugin, const std::string& what) {
  std::vector<std::string> matching;
  const std::string prefix = plugin + " " + what;
  for (const auto& line : Journal()) {
    // The prefix must end at a word boundary: "a.so Open" matches "a.so Open 1" but not "a.so
    // OpenX". JournalIndex makes no such check.
    if (line.rfind(prefix, 0) == 0 &&
        (line.size() == prefix.size() || line[prefix.size()] == ' ')) {
      matching.push_back(line);
    }
  }
  return matching;
}

int HostTest::JournalIndex(const std::string& prefix) {
  const auto lines = Journal();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> HostTest::TableNames() {
  std::vector<std::string> names;
  for (const PLUGININFO& plugin : core_->plugins.MainThread()) names.push_back(plugin.fileName);
  return names;
}

void HostTest::ShutDown() {
  // Makes the call harmless once the core is gone or the table is empty, so a test may shut down
  // itself before the destructor does.
  if (core_ == nullptr || core_->plugins.MainThread().empty()) return;
  // The path names a file that the fixture does not create, so this object stands in for an absent
  // side plugin in both calls below.
  PluginInfo none((dir_ / "no-such-side.so").string(), stubEventCallback, HostClock());
  ClosePlugins(*core_, none);
  UnloadPlugins(*core_, none);
}

}  // namespace hosttest
