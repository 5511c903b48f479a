#ifndef KelMatTraceOpenLines_h
#define KelMatTraceOpenLines_h

#include <cstddef>

// KelMatTraceOpenLines
//
// The lines that trace streams are collecting and have not handed to their
// target yet, with the thread that writes each: a fatal-signal handler writes
// out the open lines of the thread it runs on before it lets the process die.
// Claiming and releasing cost one atomic operation each; a full table leaves
// a line unrecorded, which a crash then loses.
namespace KelMatTraceOpenLines {

// Records the text at `*data` (`*length` bytes), written by this thread, which
// keeps both up to date; returns the record, or -1 when the table is full.
int Claim(const char* const volatile* data, const volatile size_t* length) noexcept;
void Release(int slot) noexcept;

// Async-signal-safe: calls `emit` for each non-empty text recorded by the
// calling thread.
using Emit = void (*)(void* context, const char* text, size_t length);
void ForEachOfThisThread(Emit emit, void* context) noexcept;

}  // namespace KelMatTraceOpenLines

#endif
