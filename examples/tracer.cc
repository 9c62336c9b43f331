// tracer.so, an event tracer: subscribes to the event classes it is told to
// and writes one line per event it is given to a trace file:
//
//   12.345678 provider 0x00100000 class 0x1 flags 0x1000000 len 16384 key 1
//   (seconds since Open, then the event's fields)
//
// Settings (tracer.conf in the working directory, every line optional):
//   file trace.txt             the trace file, written anew at each Open
//                              (an old <file>.1 is removed then)
//   max_bytes 16777216         before a line would take the file past this
//                              size, the file becomes <file>.1 (replacing
//                              the one before) and a new file begins, so the
//                              trace takes at most about twice this; 0:
//                              unbounded. A line is never split.
//   classes 0x1 0x2 0x40 ...   the classes to subscribe to; default all nine
//                              (0x1 0x2 0x4 0x8 0x10 0x20 0x40 0x80 0x400)
//   mask CLASS MASK            the subscription mask of one class (repeat the
//                              line for others); default DVR_MASK_ALL, every
//                              event of the class. Example: "mask 0x1
//                              0x2000000" takes video frames only.
//
// Threads: everything on the core's main thread (Load, Open, Write from the
// dispatch loop, Close, Unload), so nothing here needs a lock. Lines go
// through a buffered stream flushed at most once a second: a write to disk
// per event would slow down the dispatch loop that every plugin waits on.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "example_common.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kId = 0x00120000;
// The classes in the order of _LoadParmsOut.eventMasks.
constexpr uint32_t kClasses[DVR_SUBSCRIBABLE_CLASSES] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                                         0x20, 0x40, 0x80, 0x400};

struct State {
  std::string path;
  unsigned long long maxBytes = 0;  // 0: unbounded
  uint32_t classes = 0;             // the class bits asked for
  FILE* file = nullptr;
  unsigned long long fileBytes = 0;  // written into the current file
  Clock::time_point opened, lastFlush;
};

State* state = nullptr;  // made by Load, freed by Unload

// Index of `eventClass` in kClasses, or -1.
int ClassIndex(uint32_t eventClass) {
  for (int i = 0; i < DVR_SUBSCRIBABLE_CLASSES; ++i) {
    if (kClasses[i] == eventClass) return i;
  }
  return -1;
}

// Begins the trace file anew, buffered.
void OpenFile(State& s) {
  s.file = std::fopen(s.path.c_str(), "w");
  if (s.file != nullptr) std::setvbuf(s.file, nullptr, _IOFBF, 1 << 16);
  s.fileBytes = 0;
}

}  // namespace

extern "C" {

int Load(void*, void* outRecord) {
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  const example::Settings settings("tracer.conf");
  state = new State;
  state->path = settings.Text("file", "trace.txt");
  const long long maxBytes = settings.Number("max_bytes", 16777216);
  state->maxBytes = maxBytes > 0 ? static_cast<unsigned long long>(maxBytes) : 0;

  bool wanted[DVR_SUBSCRIBABLE_CLASSES] = {};
  const std::string classes = settings.Text("classes", "");
  for (int i = 0; classes.empty() && i < DVR_SUBSCRIBABLE_CLASSES; ++i) wanted[i] = true;
  for (const char* at = classes.c_str(); *at != '\0';) {
    char* end = nullptr;
    const int index = ClassIndex(static_cast<uint32_t>(std::strtoul(at, &end, 0)));
    if (end == at) break;  // not a number: the rest of the line is ignored
    if (index >= 0) wanted[index] = true;
    at = end;
  }
  uint32_t masks[DVR_SUBSCRIBABLE_CLASSES];
  for (uint32_t& mask : masks) mask = DVR_MASK_ALL;
  for (const std::string& line : settings.All("mask")) {
    char* end = nullptr;
    const int index = ClassIndex(static_cast<uint32_t>(std::strtoul(line.c_str(), &end, 0)));
    if (index >= 0) masks[index] = static_cast<uint32_t>(std::strtoul(end, nullptr, 0));
  }
  // Even a mask of 0 takes the events of its class that carry no flags, so
  // Write skips the classes that were not asked for.
  out->ID = kId;
  for (int i = 0; i < DVR_SUBSCRIBABLE_CLASSES; ++i) {
    out->eventMasks[i] = wanted[i] ? masks[i] : 0;
    if (wanted[i]) state->classes |= kClasses[i];
  }
  out->acceptsWrites = 1;
  return 0;
}

int Open(void*, void*) {
  std::remove((state->path + ".1").c_str());  // of an earlier run
  OpenFile(*state);
  state->opened = state->lastFlush = Clock::now();
  return 0;
}

int Write(void* inRecord, void*) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  if (state->file == nullptr || !(in->eventType & state->classes)) return 0;
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - state->opened).count();
  char line[160];
  const int n =
      std::snprintf(line, sizeof line, "%.6f provider 0x%08x class 0x%x flags 0x%x len %u key %u\n",
                    seconds, in->providerID, in->eventType, in->flags, in->len, in->keyFrame);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return 0;
  if (state->maxBytes != 0 && state->fileBytes > 0 &&
      state->fileBytes + static_cast<unsigned>(n) > state->maxBytes) {
    std::fclose(state->file);
    std::rename(state->path.c_str(), (state->path + ".1").c_str());
    OpenFile(*state);
    if (state->file == nullptr) return 0;
  }
  state->fileBytes += std::fwrite(line, 1, static_cast<size_t>(n), state->file);
  if (now - state->lastFlush >= std::chrono::seconds(1)) {
    std::fflush(state->file);
    state->lastFlush = now;
  }
  return 0;
}

int Close(void*, void*) {
  if (state->file != nullptr) std::fclose(state->file);
  state->file = nullptr;
  return 0;
}

int Unload(void*, void*) {
  if (state->file != nullptr) std::fclose(state->file);  // Close never came
  delete state;
  state = nullptr;
  return 0;
}

}  // extern "C"
