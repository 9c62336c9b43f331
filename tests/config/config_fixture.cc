/*
 * Gives tests a scratch working directory and a replacement for the table that Files() returns.
 * Each replacement function counts its call, may fail, shorten, delay or end the process as told,
 * and otherwise forwards to the table saved when the spy was built. The settings and counts live
 * in one file-wide state, so only one FilesSpy may exist at a time: a second would take the spy's
 * own functions for the real ones and call them without end.
 */
#include "tests/config/config_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace configtest {

namespace fs = std::filesystem;

WorkingDirectory::WorkingDirectory() {
  previous_ = fs::current_path();
  fs::current_path(path_);
}

// Runs before the members are destroyed, so the process has left the directory by the time
// scratch_ goes.
WorkingDirectory::~WorkingDirectory() { fs::current_path(previous_); }

// The temporary stream closes at the end of the statement, so the content has left its buffer on
// return.
void WorkingDirectory::Write(const std::string& name, const std::string& content) {
  std::ofstream(path_ / name, std::ios::binary) << content;
}

std::string WorkingDirectory::Read(const std::string& name) const {
  return coretest::Slurp(path_ / name);
}

// The link itself is examined, so a dangling link counts as existing; an error reads as false
// instead of throwing.
bool WorkingDirectory::Exists(const std::string& name) const {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path_ / name, ignored));
}

namespace {

struct SpyState {
  FileSystem real{};
  std::map<std::string, int> failing;  // call -> errno
  std::map<std::string, int> calls;
  size_t shortWrite = 0;
  bool shorten = false;
  std::string exitAfter;
  bool partial = false;
  bool fullDisk = false;
  std::chrono::milliseconds syncDelay{0};
};
SpyState spy;

// Counts the call; true (errno set) when it is to fail.
bool Failing(const char* call) {
  // Counted before the decision, so failed calls count too.
  ++spy.calls[call];
  const auto found = spy.failing.find(call);
  if (found == spy.failing.end()) return false;
  errno = found->second;
  return true;
}

// A sync of slow flash: it takes its time, whatever this machine's disk
// does meanwhile.
int SlowSync() {
  std::this_thread::sleep_for(spy.syncDelay);
  return 0;
}

// _exit flushes no stdio buffers, so bytes still in the stream are lost, as in a crash.
void MaybeExit(const char* call) {
  if (spy.exitAfter == call) _exit(0);
}

FILE* Create(const char* path) {
  if (Failing("create")) return nullptr;
  // A full file system: every byte that reaches the device fails.
  FILE* file = spy.fullDisk ? std::fopen("/dev/full", "wb") : spy.real.create(path);
  MaybeExit("create");
  return file;
}
// Never consults the failures set by Fail; a write is only cut short or followed by the exit.
size_t Write(const void* data, size_t size, FILE* file) {
  ++spy.calls["write"];
  if (spy.exitAfter == "write" && spy.partial) {
    spy.real.write(data, size / 2, file);
    // Without the flush, _exit would drop the half just written: of 101 bytes, 50 reach the file.
    std::fflush(file);
    _exit(0);
  }
  // The limit holds for each call: with ShortWrites(10), a write of 100 bytes puts 10 and returns
  // 10.
  const size_t written =
      spy.real.write(data, spy.shorten ? std::min(size, spy.shortWrite) : size, file);
  MaybeExit("write");
  return written;
}
int Flush(FILE* file) {
  if (Failing("flush")) return EOF;
  const int result = spy.real.flush(file);
  MaybeExit("flush");
  return result;
}
int Sync(FILE* file) {
  if (Failing("sync")) return -1;
  if (spy.syncDelay.count() > 0) return SlowSync();
  const int result = spy.real.sync(file);
  MaybeExit("sync");
  return result;
}
int Close(FILE* file) {
  if (Failing("close")) {
    // The stream is really closed, so none leaks; fclose may change errno, hence the second
    // assignment.
    std::fclose(file);
    errno = spy.failing["close"];
    return EOF;
  }
  const int result = spy.real.close(file);
  MaybeExit("close");
  return result;
}
int Rename(const char* from, const char* to) {
  if (Failing("rename")) return -1;
  const int result = spy.real.rename(from, to);
  MaybeExit("rename");
  return result;
}
int Remove(const char* path) {
  if (Failing("remove")) return -1;
  return spy.real.remove(path);
}
int SyncDirectory(const char* path) {
  if (Failing("syncDirectory")) return -1;
  if (spy.syncDelay.count() > 0) return SlowSync();
  const int result = spy.real.syncDirectory(path);
  MaybeExit("syncDirectory");
  return result;
}
int Read(const char* path, std::string& text) {
  // The error is the return value here, not -1, and the output string stays untouched.
  if (Failing("read")) return errno;
  return spy.real.read(path, text);
}
int Type(const char* path, mode_t& type) {
  if (Failing("type")) return errno;
  return spy.real.type(path, type);
}
int ReadLink(const char* path, std::string& target) {
  if (Failing("readLink")) return errno;
  return spy.real.readLink(path, target);
}

}  // namespace

FilesSpy::FilesSpy() : saved_(Files()) {
  // Clears what an earlier spy left, before the real table is stored for forwarding.
  spy = SpyState{};
  spy.real = saved_;
  Files() = FileSystem{Create, Write,         Flush, Sync, Close,   Rename,
                       Remove, SyncDirectory, Read,  Type, ReadLink};
}

FilesSpy::~FilesSpy() { Files() = saved_; }

void FilesSpy::Fail(const std::string& call, int error) { spy.failing[call] = error; }

void FilesSpy::FullDisk() { spy.fullDisk = true; }

void FilesSpy::ShortWrites(size_t bytes) {
  spy.shorten = true;
  spy.shortWrite = bytes;
}

void FilesSpy::ExitAfter(const std::string& call, bool partial) {
  spy.exitAfter = call;
  spy.partial = partial;
}

void FilesSpy::SlowSyncs(std::chrono::milliseconds delay) { spy.syncDelay = delay; }

int FilesSpy::Calls(const std::string& call) const {
  const auto found = spy.calls.find(call);
  return found == spy.calls.end() ? 0 : found->second;
}

}  // namespace configtest
