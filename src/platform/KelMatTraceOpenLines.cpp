/*
 * Keeps a fixed table of pointers to the text and length each writer is still updating, so a
 * signal handler can find them without a lock or an allocation. Claim() fills a free record and
 * returns its index, which Release() takes back to clear it. ForEachOfThisThread() walks the whole
 * table and picks records by thread id.
 */
#include "platform/KelMatTraceOpenLines.h"

#include <atomic>
#include <cstdint>

#if defined(_WIN32)
#include "platform/KelMatTraceWindows.h"
#else
#include <pthread.h>
#endif

namespace KelMatTraceOpenLines {
namespace {

std::uintptr_t ThisThread() noexcept {
#if defined(_WIN32)
  return static_cast<std::uintptr_t>(GetCurrentThreadId());
#else
  return static_cast<std::uintptr_t>(pthread_self());
#endif
}

// Aligned to 64 bytes so that two threads' records do not share a 64-byte cache line.
struct alignas(64) Record {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> thread{0};
  std::atomic<const char* const volatile*> data{nullptr};
  std::atomic<const volatile size_t*> length{nullptr};
};

constexpr int kRecords = 128;
Record records[kRecords];

}  // namespace

int Claim(const char* const volatile* data, const volatile size_t* length) noexcept {
  // Start where this text's address points, so that threads rarely meet.
  const int first = static_cast<int>((reinterpret_cast<std::uintptr_t>(data) >> 6) % kRecords);
  // Probing wraps round: data at address 8128 gives first = 127, then tries 0, 1 and so on.
  for (int i = 0; i < kRecords; ++i) {
    Record& record = records[(first + i) % kRecords];
    bool expected = false;
    if (record.taken.load(std::memory_order_relaxed) ||
        !record.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      continue;
    }
    record.thread.store(ThisThread(), std::memory_order_relaxed);
    record.data.store(data, std::memory_order_relaxed);
    // Stored last: a handler that interrupts a claim before this finds a null length and skips the
    // record.
    record.length.store(length, std::memory_order_release);
    return (first + i) % kRecords;
  }
  return -1;
}

void Release(int slot) noexcept {
  if (slot < 0) return;
  Record& record = records[slot];
  record.length.store(nullptr, std::memory_order_relaxed);
  record.data.store(nullptr, std::memory_order_relaxed);
  record.thread.store(0, std::memory_order_relaxed);
  // Freed only after the fields are cleared, so the next claimant's values are not overwritten.
  record.taken.store(false, std::memory_order_release);
}

void ForEachOfThisThread(Emit emit, void* context) noexcept {
  const std::uintptr_t self = ThisThread();
  for (Record& record : records) {
    if (record.thread.load(std::memory_order_acquire) != self) continue;
    const char* const volatile* const data = record.data.load(std::memory_order_relaxed);
    const volatile size_t* const length = record.length.load(std::memory_order_relaxed);
    if (data == nullptr || length == nullptr) continue;
    const char* const text = *data;
    const size_t size = *length;
    if (text != nullptr && size != 0) emit(context, text, size);
  }
}

}  // namespace KelMatTraceOpenLines
