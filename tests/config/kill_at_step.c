// A preload library for the crash-point tests: it watches the file calls of
// the saves of core.xml in the process it is preloaded into and ends that
// process with SIGKILL at a chosen one, as a crash would, or makes the
// saves' syncs slow, as on flash. Built only for the tests; the core has no
// hook for it.
//
// The steps of a save, counted from 1 over the life of the process:
//   create           open of core.xml.pending for writing
//   write            fwrite on the companion's stream
//   flush            fflush of that stream
//   sync             fsync of the companion's descriptor
//   close            fclose of the stream
//   rename           rename of core.xml.pending (while a save is under way)
//   remove           remove of core.xml.pending (a failed save)
//   open-directory   the open of a directory that follows the rename
//   sync-directory   its fsync
//   close-directory  its close
// Loads are not counted (their rename of a complete companion happens while
// no save is under way).
//
// Environment:
//   CORE_SAVE_STEPS=FILE  append one line per step to FILE: "write lines=L"
//                         for a write (the number of "\n" in it), the name
//                         alone for the others
//   CORE_KILL_AT=SPEC     N   SIGKILL just before step N
//                         N+  just after step N has returned
//                         N/J at write step N: only its first J lines reach
//                             the file (written and flushed), then SIGKILL
//                         N/h the same with the first half of its bytes
//   CORE_SLOW_SYNC_MS=MS  every sync and sync-directory step takes MS
//                         milliseconds longer
#undef _FILE_OFFSET_BITS  // open and open64 are both defined here
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char kCompanion[] = "core.xml.pending";

enum How { kBefore, kAfter, kCutLines, kCutHalf };

// Read once, before main.
static int killStep;  // 0: never
static enum How killHow;
static int cutLines;
static const char* stepsPath;
static int slowSyncMs;

// The save under way: the companion's descriptor and stream, and the
// directory opened after its rename.
static atomic_int companionFd = -1;
static _Atomic(FILE*) companionFile;
static atomic_int saving;
static atomic_int renamed;
static atomic_int directoryFd = -1;
static atomic_int steps;

typedef int (*OpenFn)(const char*, int, ...);
typedef FILE* (*FdopenFn)(int, const char*);
typedef size_t (*FwriteFn)(const void*, size_t, size_t, FILE*);
typedef int (*FileFn)(FILE*);
typedef int (*FdFn)(int);
typedef int (*RenameFn)(const char*, const char*);
typedef int (*PathFn)(const char*);

// The next definition of `name` after this library.
static void* Next(void* volatile* cache, const char* name) {
  void* found = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cache, found, __ATOMIC_RELEASE);
  }
  return found;
}
#define NEXT(type, name)             \
  static void* volatile next_##name; \
  type real_##name = (type)Next(&next_##name, #name)

__attribute__((constructor)) static void ReadEnvironment(void) {
  stepsPath = getenv("CORE_SAVE_STEPS");
  const char* slow = getenv("CORE_SLOW_SYNC_MS");
  if (slow != NULL) slowSyncMs = atoi(slow);
  const char* spec = getenv("CORE_KILL_AT");
  if (spec == NULL) return;
  char* rest = NULL;
  killStep = (int)strtol(spec, &rest, 10);
  killHow = kBefore;
  if (*rest == '+') {
    killHow = kAfter;
  } else if (rest[0] == '/' && rest[1] == 'h') {
    killHow = kCutHalf;
  } else if (*rest == '/') {
    killHow = kCutLines;
    cutLines = atoi(rest + 1);
  }
}

static int IsCompanion(const char* path) {
  const char* slash = strrchr(path, '/');
  return strcmp(slash == NULL ? path : slash + 1, kCompanion) == 0;
}

static int IsCompanionFile(FILE* file) {
  FILE* companion = atomic_load(&companionFile);
  return companion != NULL && file == companion;
}

static void Die(void) { kill(getpid(), SIGKILL); }

static void Record(const char* line) {
  NEXT(OpenFn, open);
  const int fd = real_open(stepsPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, strlen(line));
  (void)ignored;
  close(fd);
}

// Counts a step; true when the process is to end at it. Ends it here when
// it is to end before the call.
static int Step(const char* name, int lines) {
  const int n = atomic_fetch_add(&steps, 1) + 1;
  if (stepsPath != NULL) {
    char line[64];
    if (lines >= 0) {
      snprintf(line, sizeof line, "%s lines=%d\n", name, lines);
    } else {
      snprintf(line, sizeof line, "%s\n", name);
    }
    Record(line);
  }
  if (n != killStep) return 0;
  if (killHow == kBefore) Die();
  return 1;
}

static int Open(OpenFn real, const char* path, int flags, mode_t mode) {
  if ((flags & (O_WRONLY | O_RDWR)) != 0 && IsCompanion(path)) {
    atomic_store(&saving, 1);
    const int stop = Step("create", -1);
    const int fd = real(path, flags, mode);
    atomic_store(&companionFd, fd);
    if (stop) Die();
    return fd;
  }
  if ((flags & O_DIRECTORY) != 0 && atomic_exchange(&renamed, 0)) {
    const int stop = Step("open-directory", -1);
    const int fd = real(path, flags, mode);
    atomic_store(&directoryFd, fd);
    if (stop) Die();
    return fd;
  }
  return real(path, flags, mode);
}

static mode_t ModeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  NEXT(OpenFn, open);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Open(real_open, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  NEXT(OpenFn, open64);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Open(real_open64, path, flags, mode);
}

FILE* fdopen(int fd, const char* mode) {
  NEXT(FdopenFn, fdopen);
  FILE* file = real_fdopen(fd, mode);
  if (fd >= 0 && fd == atomic_load(&companionFd)) atomic_store(&companionFile, file);
  return file;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* file) {
  NEXT(FwriteFn, fwrite);
  NEXT(FileFn, fflush);
  if (!IsCompanionFile(file)) {
    return real_fwrite(data, size, count, file);
  }
  const size_t bytes = size * count;
  int lines = 0;
  for (size_t i = 0; i < bytes; ++i) lines += ((const char*)data)[i] == '\n';
  if (!Step("write", lines)) return real_fwrite(data, size, count, file);
  if (killHow == kAfter) {
    real_fwrite(data, size, count, file);
    Die();
  }
  // A write cut short: part of it reaches the file, then the process ends.
  size_t cut = bytes / 2;
  if (killHow == kCutLines) {
    cut = 0;
    for (int seen = 0; cut < bytes && seen < cutLines; ++cut) {
      seen += ((const char*)data)[cut] == '\n';
    }
  }
  real_fwrite(data, 1, cut, file);
  real_fflush(file);
  Die();
  return 0;
}

int fflush(FILE* file) {
  NEXT(FileFn, fflush);
  if (!IsCompanionFile(file)) return real_fflush(file);
  const int stop = Step("flush", -1);
  const int result = real_fflush(file);
  if (stop) Die();
  return result;
}

int fsync(int fd) {
  NEXT(FdFn, fsync);
  const char* name = NULL;
  if (fd >= 0 && fd == atomic_load(&companionFd)) name = "sync";
  if (fd >= 0 && fd == atomic_load(&directoryFd)) name = "sync-directory";
  if (name == NULL) return real_fsync(fd);
  const int stop = Step(name, -1);
  if (slowSyncMs > 0) {
    const struct timespec delay = {slowSyncMs / 1000, (long)(slowSyncMs % 1000) * 1000000L};
    nanosleep(&delay, NULL);
  }
  const int result = real_fsync(fd);
  if (stop) Die();
  return result;
}

int fclose(FILE* file) {
  NEXT(FileFn, fclose);
  if (!IsCompanionFile(file)) return real_fclose(file);
  const int stop = Step("close", -1);
  atomic_store(&companionFile, NULL);
  atomic_store(&companionFd, -1);
  const int result = real_fclose(file);
  if (stop) Die();
  return result;
}

int close(int fd) {
  NEXT(FdFn, close);
  if (fd < 0 || fd != atomic_load(&directoryFd)) return real_close(fd);
  const int stop = Step("close-directory", -1);
  atomic_store(&directoryFd, -1);
  const int result = real_close(fd);
  if (stop) Die();
  return result;
}

int rename(const char* from, const char* to) {
  NEXT(RenameFn, rename);
  if (!IsCompanion(from) || !atomic_exchange(&saving, 0)) return real_rename(from, to);
  const int stop = Step("rename", -1);
  const int result = real_rename(from, to);
  if (result == 0) atomic_store(&renamed, 1);
  if (stop) Die();
  return result;
}

int remove(const char* path) {
  NEXT(PathFn, remove);
  if (!IsCompanion(path) || !atomic_exchange(&saving, 0)) return real_remove(path);
  const int stop = Step("remove", -1);
  const int result = real_remove(path);
  if (stop) Die();
  return result;
}
