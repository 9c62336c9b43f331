/*
 * A plugin that does nothing: Load answers an ID and no thread, no
 * subscription and no writes; Open, Close and Unload return 0. Used to time
 * the core's start-up and shutdown with many plugins loaded.
 *
 * Copies are named "idle_NN.so" (NN = 00..99); copy NN answers the ID
 * (0x80 + NN) << 16, found from its own file name through dladdr and
 * realpath, so that no file is read.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "plugin_api/dvr_plugin.h"

int Load(void* inRecord, void* outRecord);

static uint32_t OwnIndex(void) {
  Dl_info info;
  if (dladdr((void*)&Load, &info) == 0 || info.dli_fname == NULL) return 0;
  /* The core loads a plugin through /proc/self/fd/N, a link to its file. */
  char file[PATH_MAX];
  const char* path = realpath(info.dli_fname, file) != NULL ? file : info.dli_fname;
  const char* name = strrchr(path, '/');
  name = name != NULL ? name + 1 : path;
  uint32_t index = 0;
  for (; *name != '\0' && *name != '.'; ++name) {
    if (*name >= '0' && *name <= '9') index = index * 10 + (uint32_t)(*name - '0');
  }
  return index % 100;
}

int Load(void* inRecord, void* outRecord) {
  (void)inRecord;
  _LoadParmsOut* out = (_LoadParmsOut*)outRecord;
  out->ID = (0x80u + OwnIndex()) << 16;
  return 0;
}

int Open(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

int Close(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

int Unload(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
