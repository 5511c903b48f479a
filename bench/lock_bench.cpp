// The trace lock against the adaptive mutex it replaced, under contention:
// each acquisition guards the copy of one 128-byte line into a shared area,
// as a hand-over does. Run by bench/run after the main table; not a test.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstring>

#include "platform/KelMatTraceLock.h"

namespace {

char area[8192];
std::size_t used = 0;
const char kLine[128] = "[01/03/27@05:19:06][INFO][MAT_VISU][Shading.cpp:120] : a line of a trace";

void CopyLine() {
  if (used + sizeof kLine > sizeof area) used = 0;
  std::memcpy(area + used, kLine, sizeof kLine);
  used += sizeof kLine;
  benchmark::ClobberMemory();
}

void TraceLock(benchmark::State& state) {
  for (auto _ : state) {
    const KelMatTraceLock::Guard guard;
    CopyLine();
  }
}

#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
#endif

void AdaptiveMutex(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    CopyLine();
    pthread_mutex_unlock(&mutex);
  }
}

// The lock the library had before: the adaptive mutex, with the holder kept
// uncancellable while it holds it, as the trace lock keeps it.
void AdaptiveMutexUncancellable(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    CopyLine();
    pthread_mutex_unlock(&mutex);
    pthread_setcancelstate(previous, &previous);
  }
}

}  // namespace

BENCHMARK(TraceLock)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(AdaptiveMutex)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(AdaptiveMutexUncancellable)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK_MAIN();
