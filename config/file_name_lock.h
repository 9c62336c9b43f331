// The process-wide file-name lock: one set of names under one mutex, so
// that loads and saves of one name never overlap. Any thread.
#pragma once

#include <string>

// Takes `name`; while another thread holds it, blocks until that thread
// gives it back (a save holds it across its syncs, which may take long).
void LockFileName(const std::string& name);
// Gives `name` back and wakes the threads that wait for a name.
void UnlockFileName(const std::string& name);
