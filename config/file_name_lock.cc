/*
 * A name is held while it sits in one shared set: lockers wait until it is absent and insert it,
 * unlockers erase it.
 */
#include "config/file_name_lock.h"

#include <condition_variable>
#include <set>

#include "core/sync.h"

namespace {

Mutex fileNamesMutex;
// Signalled whenever a name is given back.
std::condition_variable fileNameFreed;
std::set<std::string> lockedFileNames GUARDED_BY(fileNamesMutex);

}  // namespace

void LockFileName(const std::string& name) {
  MutexLock lock(fileNamesMutex);
  while (lockedFileNames.count(name) != 0) lock.Wait(fileNameFreed);
  lockedFileNames.insert(name);
}

void UnlockFileName(const std::string& name) {
  {
    MutexLock lock(fileNamesMutex);
    lockedFileNames.erase(name);
  }
  // One condition serves all names, so waking a single thread could pick one waiting for another
  // name.
  fileNameFreed.notify_all();
}
