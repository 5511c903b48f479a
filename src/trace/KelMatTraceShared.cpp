#include "trace/KelMatTraceShared.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "KelMatTrace.h"
#include "platform/KelMatTraceLock.h"
#include "platform/KelMatTraceWindows.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

constexpr int kShared = 4;
KelMatTrace* shared[kShared];
std::uintptr_t builder = 0;  // the thread that built the shared traces

// One thread's copies. Found through a thread-specific key, not a
// thread-local variable, which would take room in the static block that
// other modules may have used up.
struct Copies {
  KelMatTrace* traces[kShared] = {};
  Copies* previous = nullptr;
  Copies* next = nullptr;
};

// Taken when a thread makes its first copy, when it exits and at the unload:
// rarely, and briefly. A flag, trivially destroyed: a thread may exit, and
// end its copies' lines, after the library's other statics are gone at the
// process's exit.
std::atomic_flag registryTaken = ATOMIC_FLAG_INIT;

class RegistryGuard {
 public:
  RegistryGuard() noexcept {
    while (registryTaken.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~RegistryGuard() { registryTaken.clear(std::memory_order_release); }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;
};
Copies* registry = nullptr;  // every thread's, for the unload

#if defined(_WIN32)
DWORD key = FLS_OUT_OF_INDEXES;
Copies* Get() {
  return key == FLS_OUT_OF_INDEXES ? nullptr : static_cast<Copies*>(FlsGetValue(key));
}
void Set(Copies* copies) { FlsSetValue(key, copies); }
#else
pthread_key_t key;
bool haveKey = false;
Copies* Get() { return static_cast<Copies*>(pthread_getspecific(key)); }
void Set(Copies* copies) { pthread_setspecific(key, copies); }
#endif

void Unlink(Copies* copies) {
  if (copies->previous != nullptr) copies->previous->next = copies->next;
  if (copies->next != nullptr) copies->next->previous = copies->previous;
  if (registry == copies) registry = copies->next;
  copies->previous = copies->next = nullptr;
}

#if !defined(_WIN32)
// At the thread's exit: its copies end their lines.
void OnThreadExit(void* value) {
  auto* const copies = static_cast<Copies*>(value);
  {
    const RegistryGuard guard;
    Unlink(copies);
  }
  for (KelMatTrace* trace : copies->traces) delete trace;
  delete copies;
}
#endif

int IndexOf(const KelMatTrace& trace) {
  for (int i = 0; i < kShared; ++i) {
    if (shared[i] == &trace) return i;
  }
  return -1;
}

}  // namespace

void KelMatTraceShared::Share(KelMatTrace& trace, int index) {
  if (index < 0 || index >= kShared) return;
  if (builder == 0) {
    builder = KelMatTraceLock::Self();
#if defined(_WIN32)
    key = FlsAlloc(nullptr);
#else
    haveKey = pthread_key_create(&key, &OnThreadExit) == 0;
#endif
  }
  shared[index] = &trace;
  trace.sharedByThreads = true;
}

KelMatTrace& KelMatTraceShared::For(KelMatTrace& trace) {
  const int index = IndexOf(trace);
#if defined(_WIN32)
  const bool keyed = key != FLS_OUT_OF_INDEXES;
#else
  const bool keyed = haveKey;
#endif
  if (index < 0 || !keyed || KelMatTraceLock::Self() == builder) return trace;
  Copies* copies = Get();
  if (copies == nullptr) {
    copies = new Copies;
    {
      const RegistryGuard guard;
      copies->next = registry;
      if (registry != nullptr) registry->previous = copies;
      registry = copies;
    }
    Set(copies);
  }
  KelMatTrace*& copy = copies->traces[index];
  if (copy == nullptr) {
    copy = new KelMatTrace(trace.defaultName, trace.defaultLevel);
  } else if (copy->defaultName != trace.defaultName || copy->defaultLevel != trace.defaultLevel) {
    // SetLog() on the shared trace sets every thread's.
    copy->SetLog(trace.defaultName, trace.defaultLevel);
  }
  return *copy;
}

void KelMatTraceShared::Forget(KelMatTrace& trace) {
  const int index = IndexOf(trace);
  if (index < 0) return;
  shared[index] = nullptr;
  const RegistryGuard guard;
  for (Copies* copies = registry; copies != nullptr; copies = copies->next) {
    delete copies->traces[index];
    copies->traces[index] = nullptr;
  }
  for (KelMatTrace* left : shared) {
    if (left != nullptr) return;
  }
  // The last one: nothing of this library stays behind for the threads.
#if defined(_WIN32)
  if (key != FLS_OUT_OF_INDEXES) FlsFree(key);
  key = FLS_OUT_OF_INDEXES;
#else
  if (haveKey) pthread_key_delete(key);
  haveKey = false;
#endif
  while (registry != nullptr) {
    Copies* const copies = registry;
    Unlink(copies);
    delete copies;
  }
  builder = 0;
}
