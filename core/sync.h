// Mutexes whose rules the compiler checks: a thin wrapper over std::mutex
// with clang's thread-safety attributes (empty under other compilers), the
// scoped lock that goes with it, and the annotations for members and
// functions. Any room may use this header; it has no other dependency.
//
//   Mutex mutex;
//   int count GUARDED_BY(mutex);          // touched only with mutex held
//   void Bump() REQUIRES(mutex);          // caller holds mutex
//   void Take() EXCLUDES(mutex);          // caller must not hold it
//   { MutexLock lock(mutex); ++count; }   // scoped
//
// A condition wait goes through the scoped lock (lock.Wait(cond)): the wait
// releases and re-takes the mutex, which the analysis does not see and need
// not, since the lock is held again when Wait returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CORE_TSA(x) __attribute__((x))
#else
#define CORE_TSA(x)
#endif

#define CAPABILITY(x) CORE_TSA(capability(x))
#define SCOPED_CAPABILITY CORE_TSA(scoped_lockable)
#define GUARDED_BY(x) CORE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) CORE_TSA(pt_guarded_by(x))
#define REQUIRES(...) CORE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORE_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORE_TSA(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) CORE_TSA(lock_returned(x))
// For the few functions whose rule the analysis cannot express (a member
// read without its lock by the one thread that alone changes it); each use
// says why in a comment.
#define NO_THREAD_SAFETY_ANALYSIS CORE_TSA(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, and waits on a condition variable with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // One wait on `cond`; the mutex is held again on return.
  void Wait(std::condition_variable& cond) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    cond.wait(lock);
    lock.release();
  }
  // One wait on `cond` until `deadline`; false when the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::condition_variable& cond,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    const bool woken = cond.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

 private:
  Mutex& mutex_;
};
