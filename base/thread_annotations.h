// Clang's thread-safety annotations: which lock guards a field and which
// locks a function needs. Other compilers ignore them.
#pragma once

#if defined(__clang__)
#define DRIVLET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DRIVLET_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DRIVLET_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DRIVLET_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DRIVLET_THREAD_ANNOTATION(guarded_by(x))
// Guards the data the pointer refers to, not the pointer itself, which needs GUARDED_BY.
#define PT_GUARDED_BY(x) DRIVLET_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) \
  DRIVLET_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) \
  DRIVLET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold these locks, as when the function takes them itself: a std::mutex
// locked twice by one thread is undefined behavior.
#define EXCLUDES(...) DRIVLET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Without an argument, as on Mutex::Lock, the capability is the object itself.
#define ACQUIRE(...) DRIVLET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DRIVLET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS \
  DRIVLET_THREAD_ANNOTATION(no_thread_safety_analysis)
