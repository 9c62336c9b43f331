// Reading a whole small file, the default of the seams that read /proc
// (core/privileges.h, monitor/monitor.h). Any thread.
#pragma once

#include <string>

// The whole content of `path` into `text`, the file opened close-on-exec;
// false when it cannot be opened.
bool ReadWholeFile(const char* path, std::string& text);
