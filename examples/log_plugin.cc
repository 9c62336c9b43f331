// LogPI.so, the log plugin: appends every log message, the core's and the
// plugins', to a log file in the working directory, one line each:
//
//   2024-05-01 12:34:56.789 UTC 0x80000000  25 successfully started core version ...
//   (UTC date and time of arrival, provider ID, level, text)
//
// and rotates that file before a line would take it past a size limit:
// dvr.log becomes dvr.log.1, dvr.log.1 becomes dvr.log.2, and so on.
//
// Settings (logpi.conf in the working directory, every line optional):
//   file dvr.log        the log file
//   max_bytes 1048576   the size limit
//   keep 3              old files kept (dvr.log.1 is the newest); 0 keeps none
//
// Two instances write the file. Its ID, 0x00080000, makes the core take this
// plugin down first at shutdown: Close writes out every line it accepted.
// The core then loads LogPI.so a second time (Load with a null core, Open
// with mode 1) and writes its shutdown lines to that instance, the last one
// "Plugins unloaded". Both open the file in append mode and write each line
// with one write(), so their lines stay whole and in order.
//
// Threads:
//   main thread  Load, Open, Write (the dispatch loop; the shutdown for the
//                second instance), Close, Unload. Write only formats the
//                line and queues it, so a slow disk never holds the loop.
//   writer       a thread of this plugin from Open to Close: takes the
//                queued lines and writes them, rotating the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "example_common.h"

namespace {

constexpr uint32_t kId = DVR_ID_REMOVED_FIRST;  // 0x00080000
// Lines queued beyond this many bytes are counted and dropped, and the
// count is written once the writer catches up.
constexpr size_t kMaxQueuedBytes = 4u << 20;

struct State {
  std::string path;
  long long maxBytes = 0;
  int keep = 0;

  std::mutex mutex;
  std::condition_variable wake;    // the writer waits on it for lines or the stop
  std::vector<std::string> queue;  // guarded by mutex: lines not yet written
  size_t queuedBytes = 0;          // guarded by mutex
  unsigned long long dropped = 0;  // guarded by mutex: lines the full queue turned away
  bool stopping = false;           // guarded by mutex: Close has begun
  std::thread writer;              // main thread: started by Open, joined by Close

  // The file: only the thread that drains the queue (the writer, or Close
  // when there is none) touches these.
  int fd = -1;
  long long size = 0;
};

State* state = nullptr;  // main thread: made by Load, freed by Unload

// "2024-05-01 12:34:56.789 UTC" for now.
std::string Timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[40];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03ld UTC", now.tv_nsec / 1000000);
  return text;
}

// One line of the file. The text is at most `len` bytes, up to a NUL among
// them (the core's shutdown lines count no NUL in len, plugins' do); line
// breaks inside it become spaces, so that every message stays one line.
std::string FormatLine(uint32_t provider, int level, const void* data, uint32_t len) {
  const char* text = static_cast<const char*>(data);
  size_t n = 0;
  while (text != nullptr && n < len && text[n] != '\0') ++n;
  char head[32];
  std::snprintf(head, sizeof head, " 0x%08x %3d ", provider, level);
  std::string line = Timestamp() + head;
  line.append(text != nullptr ? text : "", n);
  for (size_t i = line.size() - n; i < line.size(); ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  return line + '\n';
}

void OpenFile(State& s) {
  s.fd = open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  struct stat info {};
  s.size = s.fd >= 0 && fstat(s.fd, &info) == 0 ? info.st_size : 0;
}

// dvr.log.(keep-1) -> dvr.log.keep (the oldest goes), ..., dvr.log ->
// dvr.log.1. Missing files are skipped.
void Rotate(State& s) {
  close(s.fd);
  const auto numbered = [&s](int i) { return s.path + "." + std::to_string(i); };
  if (s.keep <= 0) {
    unlink(s.path.c_str());
  } else {
    for (int i = s.keep - 1; i >= 1; --i) rename(numbered(i).c_str(), numbered(i + 1).c_str());
    rename(s.path.c_str(), numbered(1).c_str());
  }
  OpenFile(s);
}

void Append(State& s, const std::string& line) {
  if (s.fd < 0) OpenFile(s);
  if (s.fd < 0) return;
  if (s.size > 0 && s.size + static_cast<long long>(line.size()) > s.maxBytes) Rotate(s);
  const ssize_t written = write(s.fd, line.data(), line.size());
  if (written > 0) s.size += written;
}

// Writes queued lines until Close has begun and nothing is left. The body of
// the writer thread; Close runs it itself when there is no writer.
void Drain(State& s) {
  std::vector<std::string> lines;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&s] { return !s.queue.empty() || s.dropped != 0 || s.stopping; });
    if (s.queue.empty() && s.dropped == 0) break;  // stopping, and every line written
    lines.swap(s.queue);
    s.queuedBytes = 0;
    const unsigned long long dropped = s.dropped;
    s.dropped = 0;
    lock.unlock();
    for (const auto& line : lines) Append(s, line);
    lines.clear();
    if (dropped != 0) {
      const std::string note = std::to_string(dropped) + " log lines dropped: the disk is slow";
      Append(s, FormatLine(kId, DVR_LOG_WARNING, note.c_str(), note.size()));
    }
    lock.lock();
  }
}

// Ends the writer after it has written every queued line (main thread).
void Stop(State& s) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.wake.notify_one();
  if (s.writer.joinable()) {
    s.writer.join();
  } else {
    Drain(s);
  }
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  auto* in = static_cast<_LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  // in->core is NULL for the shutdown's instance, whose events would go
  // nowhere. This plugin sends none, so both instances work alike.
  (void)in;
  const example::Settings settings("logpi.conf");
  state = new State;
  state->path = settings.Text("file", "dvr.log");
  state->maxBytes = settings.Number("max_bytes", 1 << 20);
  state->keep = static_cast<int>(settings.Number("keep", 3));

  out->ID = kId;
  out->eventMasks[6] = DVR_MASK_LOG_MESSAGES;  // class 0x40: core's and plugins' messages
  out->acceptsWrites = 1;
  return 0;
}

int Open(void*, void*) {
  if (state != nullptr && !state->writer.joinable()) {
    state->writer = std::thread(Drain, std::ref(*state));
  }
  return 0;
}

int Write(void* inRecord, void*) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  // The mask also lets class-0x40 events without flags through: only
  // messages are lines.
  if (state == nullptr || !(in->eventType & DVR_EVENT_LOG) || !(in->flags & DVR_FLAG_LOG_MESSAGE)) {
    return 0;
  }
  std::string line = FormatLine(in->providerID, in->logLevel, in->data, in->len);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->queuedBytes + line.size() > kMaxQueuedBytes) {
      ++state->dropped;
    } else {
      state->queuedBytes += line.size();
      state->queue.push_back(std::move(line));
    }
  }
  state->wake.notify_one();
  return 0;
}

int Close(void*, void*) {
  if (state != nullptr) Stop(*state);
  return 0;
}

int Unload(void*, void*) {
  if (state != nullptr && state->writer.joinable()) Stop(*state);  // Close never came
  delete state;
  state = nullptr;
  return 0;
}

// The core loads the shutdown's instance only from a LogPI.so that exports
// Load, Unload, IOCTL and Read. This plugin asks for no worker and serves no
// reads; configuration deltas and parent packets do not concern it.
int IOCTL(void*, void*) { return 0; }
int Read(void*, void*) { return 0; }

}  // extern "C"
