#include "platform/KelMatTraceFileBuffer.h"

#include <atomic>
#include <cstring>

#include "foundations/KelMatTraceSearch.h"
#include "platform/KelMatTraceWindows.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// std::filebuf's choices, so that text reaches the file at the same moments:
// runs from this length on bypass the put area.
constexpr std::streamsize kDirectRun = 1024;

// How long a handler waits in all for a file that takes nothing.
constexpr int kHandlerPatienceMs = 1000;

// Blocks this thread's asynchronous signals while it lives, when `wanted`: a
// handler that ran between a write to the file and the moment its bytes are
// counted as written would write them again. A fault of this thread cannot
// land there.
class SignalsHeld {
 public:
  explicit SignalsHeld(bool wanted) noexcept : held(wanted) {
#if !defined(_WIN32)
    if (!held) return;
    sigset_t all;
    sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
#endif
  }
  ~SignalsHeld() {
#if !defined(_WIN32)
    if (held) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  const bool held;
#if !defined(_WIN32)
  sigset_t previous;
#endif
};

}  // namespace

KelMatTraceFileBuffer::KelMatTraceFileBuffer() noexcept
#if defined(_WIN32)
    : file(nullptr),
#else
    : file(-1),
#endif
      lastByte('\n'),
      lineEnded(false),
      waitsForReader(false),
      muted(false),
      writeEachLine(false),
      generation(0),
      sealed(false),
      landingText(nullptr),
      landingCount(0),
      landingEnd(nullptr),
      writtenText(nullptr),
      writtenCount(0) {
}

KelMatTraceFileBuffer::~KelMatTraceFileBuffer() { Close(); }

bool KelMatTraceFileBuffer::IsOpen() const {
#if defined(_WIN32)
  return file != nullptr;
#else
  return file >= 0;
#endif
}

bool KelMatTraceFileBuffer::Open(const char* path, bool append) {
  Close();
#if defined(_WIN32)
  // Sharing as the C runtime's fopen() does: readers and writers are let in.
  // A handle with append access only writes at the end of the file whatever
  // another process did to it; it cannot truncate, hence the first handle.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE truncating =
      CreateFileA(path, GENERIC_WRITE, share, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (truncating == INVALID_HANDLE_VALUE) return false;
  HANDLE appending = CreateFileA(path, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(truncating);
  if (appending == INVALID_HANDLE_VALUE) return false;
  file = appending;
#else
  // Created with the mode fopen() gives; O_APPEND makes every write land at
  // the current end of the file, after what other processes wrote.
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | (append ? 0 : O_TRUNC) | O_APPEND, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  file = fd;
  // A pipe, a FIFO, a terminal or a socket can keep a write waiting for as
  // long as its reader pleases, and a signal must still end the process
  // then: the price is that a handler which interrupts such a write may
  // repeat what it had written.
  struct stat status {};
  waitsForReader = fstat(fd, &status) == 0 && !S_ISREG(status.st_mode);
#endif
  lastByte = '\n';
  lineEnded = false;
  muted.store(false, std::memory_order_relaxed);
  generation.fetch_add(1, std::memory_order_relaxed);
  ResetArea();
  return true;
}

bool KelMatTraceFileBuffer::Close() {
  if (!IsOpen()) return true;
  const bool written = WritePending();
#if defined(_WIN32)
  const bool closed = CloseHandle(file) != 0;
  file = nullptr;
#else
  // The descriptor is gone even when close() reports an error: never retried.
  const bool closed = ::close(file) == 0;
  file = -1;
#endif
  setp(nullptr, nullptr);
  return written && closed;
}

void KelMatTraceFileBuffer::ResetArea() noexcept {
  // One place short of the area, as filebuf: overflow() stores its character
  // there and writes the full area with one call.
  setp(area, area + kAreaSize - 1);
}

bool KelMatTraceFileBuffer::WriteAll(const char* first, size_t firstLength, const char* second,
                                     size_t secondLength) noexcept {
#if defined(_WIN32)
  return WriteAll(first, firstLength) && WriteAll(second, secondLength);
#else
  iovec pieces[2] = {{const_cast<char*>(first), firstLength},
                     {const_cast<char*>(second), secondLength}};
  iovec* next = pieces;
  while (next != pieces + 2) {
    if (next->iov_len == 0) {
      ++next;
      continue;
    }
    const ssize_t written = ::writev(file, next, static_cast<int>(pieces + 2 - next));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write leaves the rest for the next call.
    size_t left = static_cast<size_t>(written);
    while (next != pieces + 2 && left >= next->iov_len) {
      left -= next->iov_len;
      next->iov_len = 0;
      ++next;
    }
    if (next != pieces + 2) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  if (secondLength > 0) {
    lastByte = second[secondLength - 1];
  } else if (firstLength > 0) {
    lastByte = first[firstLength - 1];
  }
  return true;
#endif
}

bool KelMatTraceFileBuffer::WriteAll(const char* data, size_t length) noexcept {
  if (length == 0) return true;
  while (length > 0) {
#if defined(_WIN32)
    const DWORD piece = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!::WriteFile(file, data, piece, &written, nullptr)) return false;
#else
    const ssize_t written = ::write(file, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
#endif
    data += written;
    length -= static_cast<size_t>(written);
  }
  lastByte = data[-1];
  return true;
}

bool KelMatTraceFileBuffer::WritePending() noexcept {
  const SignalsHeld held(!waitsForReader);
  const bool written = WriteAll(pbase(), static_cast<size_t>(pptr() - pbase()));
  // What could not be written is dropped, as filebuf does: the stream is bad
  // from now on, and a later sync() must not repeat the failed bytes.
  ResetArea();
  return written;
}

bool KelMatTraceFileBuffer::DropsRepeatedLineEnd(char first) noexcept {
  if (!lineEnded) return false;
  lineEnded = false;
  return first == '\n';
}

char KelMatTraceFileBuffer::LastByte() const noexcept {
  return pptr() != nullptr && pptr() > pbase() ? pptr()[-1] : lastByte;
}

bool KelMatTraceFileBuffer::WriteOutEndedLines() noexcept {
  if (!IsOpen() || pptr() == pbase()) return true;
  char* const begin = pbase();
  char* const end = pptr();
  // Called after every run of a line written out line by line: most find
  // the line still open.
  const char* const lastEnd =
      KelMatTraceSearch::Last(begin, static_cast<size_t>(end - begin), '\n');
  if (lastEnd == nullptr) return true;
  char* const rest = begin + (lastEnd + 1 - begin);
  const SignalsHeld held(!waitsForReader);
  const bool written = WriteAll(begin, static_cast<size_t>(rest - begin));
  const size_t open = static_cast<size_t>(end - rest);
  std::memmove(area, rest, open);
  ResetArea();
  pbump(static_cast<int>(open));
  return written;
}

void KelMatTraceFileBuffer::EndOpenLine() noexcept {
  if (!IsOpen() || IsSealed() || LastByte() == '\n') return;
  if (pptr() != nullptr && pptr() < area + kAreaSize) {
    *pptr() = '\n';
    pbump(1);
  } else {
    WritePending();
    WriteAll("\n", 1);
  }
  lineEnded = true;
}

KelMatTraceFileBuffer::int_type KelMatTraceFileBuffer::overflow(int_type c) {
  if (!IsOpen() || IsSealed()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof()) &&
      !DropsRepeatedLineEnd(traits_type::to_char_type(c))) {
    // The slot kept free past epptr() takes it; after a handler ran there may
    // be none.
    if (pptr() >= area + kAreaSize && !WritePending()) return traits_type::eof();
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return WritePending() ? traits_type::not_eof(c) : traits_type::eof();
}

std::streamsize KelMatTraceFileBuffer::xsputn(const char_type* text, std::streamsize count) {
  return PutRecorded(text, count, nullptr);
}

std::streamsize KelMatTraceFileBuffer::PutRecorded(const char* text, std::streamsize count,
                                                   volatile size_t* recorded) noexcept {
  if (!IsOpen() || IsSealed()) return 0;
  const char* const given = text;
  const std::streamsize dropped = count > 0 && DropsRepeatedLineEnd(text[0]) ? 1 : 0;
  text += dropped;
  count -= dropped;
  const std::streamsize room = epptr() - pptr();
  if (count < kDirectRun && count < room) {
    // A handler that interrupts this thread between the copy and the record
    // being emptied finds the text in both: the mark tells it which.
    if (recorded != nullptr) {
      landingText = given;
      landingCount = static_cast<size_t>(dropped + count);
      landingEnd = pptr() + count;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(pptr(), text, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (recorded != nullptr) {
      *recorded = 0;
      landingEnd = nullptr;
    }
    return dropped + count;
  }
  // Both in one system call, as filebuf does: a separate write for the run
  // would cost one more call per full area.
  const SignalsHeld held(!waitsForReader);
  const bool written =
      WriteAll(pbase(), static_cast<size_t>(pptr() - pbase()), text, static_cast<size_t>(count));
  ResetArea();
  // Before the signals are let through again: one held meanwhile is taken
  // the moment they are, with the text written.
  if (recorded != nullptr) *recorded = 0;
  return written ? dropped + count : 0;
}

int KelMatTraceFileBuffer::sync() {
  if (!IsOpen() || IsSealed()) return -1;
  return WritePending() ? 0 : -1;
}

void KelMatTraceFileBuffer::WriteOutFromHandler() noexcept {
  if (!IsOpen()) return;
  // Read once: the interrupted code may be moving them. Whatever they say,
  // nothing outside the area is read.
  char* const begin = pbase();
  char* const end = pptr();
  writtenText = nullptr;
  if (begin >= area && begin <= end && end <= area + kAreaSize) {
    if (landingEnd != nullptr && end == landingEnd) {
      writtenText = landingText;
      writtenCount = landingCount;
    }
    // Counted as written before the write, so that the text is not repeated
    // by the interrupted code if the process survives. No room is left: the
    // next write takes the slow way, which drops a line feed that would end
    // the line the handler ended (the C runtime of Windows unloads the
    // library after abort(), which ends open lines).
    setp(end, end);
    WriteFromHandler(begin, static_cast<size_t>(end - begin));
  }
}

void KelMatTraceFileBuffer::SkipWrittenFromHandler(const char*& text,
                                                   size_t& length) const noexcept {
  if (writtenText == nullptr || text != writtenText) return;
  const size_t written = writtenCount < length ? writtenCount : length;
  text += written;
  length -= written;
}

void KelMatTraceFileBuffer::EndOpenLineFromHandler() noexcept {
  if (!IsOpen() || lastByte == '\n') return;
  WriteFromHandler("\n", 1);
  lineEnded = true;
}

void KelMatTraceFileBuffer::WriteFromHandler(const char* data, size_t length) noexcept {
  if (!IsOpen() || length == 0) return;
#if defined(_WIN32)
  WriteAll(data, length);
#else
  // Non-blocking, and each wait for room bounded: a reader that stopped
  // reading must not keep the process from dying.
  const int flags = fcntl(file, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(file, F_SETFL, flags | O_NONBLOCK);
  int patience = kHandlerPatienceMs;
  while (length > 0) {
    const ssize_t written = ::write(file, data, length);
    if (written > 0) {
      data += written;
      length -= static_cast<size_t>(written);
      lastByte = data[-1];
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (patience <= 0) break;
    pollfd room{file, POLLOUT, 0};
    const int waited = 50;
    if (poll(&room, 1, waited) <= 0) patience -= waited;
  }
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(file, F_SETFL, flags);
#endif
}
