// The file calls of the configuration files, behind a seam that tests steer
// (fail the n-th call of a kind, stop a save after a given step, as a crash
// would). Defaults: the C library. Every file access of config/ goes through
// it. Replace it only while no load or save runs, and put the old one back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

struct FileSystem {
  // Opens `path` for writing ("wb"), created or truncated, without following
  // a symbolic link; null with errno set on failure.
  FILE* (*create)(const char* path);
  size_t (*write)(const void* data, size_t size, FILE* file);
  int (*flush)(FILE* file);
  int (*sync)(FILE* file);  // fsync of the stream's descriptor
  int (*close)(FILE* file);
  int (*rename)(const char* from, const char* to);
  int (*remove)(const char* path);
  // fsync of the directory that holds `path`.
  int (*syncDirectory)(const char* path);
  // The whole content of `path`, which must be a regular file: 0, or the
  // errno value of the failure (EISDIR or EINVAL for anything but a
  // regular file).
  int (*read)(const char* path, std::string& text);
  // The type bits (S_IFMT) of `path` itself, a symbolic link not followed:
  // 0, or the errno value (ENOENT when there is nothing).
  int (*type)(const char* path, mode_t& type);
  // The text of the symbolic link `path`: 0, or the errno value (EINVAL
  // when `path` is not a symbolic link, ENOENT when there is nothing).
  int (*readLink)(const char* path, std::string& target);
};
FileSystem& Files();
