// A mutex that clang's thread-safety analysis understands: a value declared
// KW_GUARDED_BY(lock) cannot be read or written without holding that lock, and
// the build (clang, -Wthread-safety) fails where the code tries.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define KW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KW_THREAD_ANNOTATION(x)
#endif

#define KW_CAPABILITY(name) KW_THREAD_ANNOTATION(capability(name))
#define KW_SCOPED_CAPABILITY KW_THREAD_ANNOTATION(scoped_lockable)
#define KW_GUARDED_BY(lock) KW_THREAD_ANNOTATION(guarded_by(lock))
#define KW_PT_GUARDED_BY(lock) KW_THREAD_ANNOTATION(pt_guarded_by(lock))
#define KW_REQUIRES(...) KW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KW_EXCLUDES(...) KW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KW_ACQUIRE(...) KW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KW_RELEASE(...) KW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace kw {

// Priority-inheriting: real-time audio threads share these locks with ordinary
// threads, and a holder preempted on a busy machine would otherwise keep a
// real-time waiter waiting for as long as the busy processes run.
class KW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KW_ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void unlock() KW_RELEASE() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// Holds a Mutex for the rest of the scope.
class KW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KW_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KW_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kw
