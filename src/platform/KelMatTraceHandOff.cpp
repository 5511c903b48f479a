#include "platform/KelMatTraceHandOff.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <typeinfo>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "KelMatTraceConst.h"
#include "foundations/KelMatTraceHeader.h"
#include "foundations/KelMatTraceText.h"
#include "platform/KelMatTraceLock.h"
#include "platform/KelMatTraceThreads.h"
#include "platform/KelMatTraceTime.h"
#include "platform/KelMatTraceWindows.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

// --- where handlers find the lines -------------------------------------------

namespace {

// One line's record: the thread that last changed it, and the line. Records
// live in chunks that are never freed, so a handler walking them reads only
// memory that stays; it reads a line only when the record names its own
// thread, whose line cannot be freed under it.
struct Record {
  std::atomic<std::uintptr_t> thread{0};
  std::atomic<KelMatTraceLine*> line{nullptr};
};
// A line keeps the address of its record's first member.
static_assert(std::is_standard_layout_v<Record> && offsetof(Record, thread) == 0);

struct Chunk {
  static constexpr int kRecords = 64;
  Record records[kRecords];
  std::atomic<Chunk*> next{nullptr};
};

Chunk firstChunk;

Record* Claim(KelMatTraceLine* line) {
  for (Chunk* chunk = &firstChunk;;) {
    for (Record& record : chunk->records) {
      KelMatTraceLine* expected = nullptr;
      if (record.line.load(std::memory_order_relaxed) == nullptr &&
          record.line.compare_exchange_strong(expected, line, std::memory_order_acq_rel)) {
        record.thread.store(KelMatTraceLock::Self(), std::memory_order_release);
        return &record;
      }
    }
    Chunk* next = chunk->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      Chunk* const fresh = new Chunk;
      if (chunk->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) {
        next = fresh;
      } else {
        delete fresh;  // another thread added one first: `next` is it
      }
    }
    chunk = next;
  }
}

// Calls `visit` for each line whose record names the calling thread.
template <typename Visit>
void ForEachLineOfThisThread(Visit visit) noexcept {
  const std::uintptr_t self = KelMatTraceLock::Self();
  for (Chunk* chunk = &firstChunk; chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire)) {
    for (Record& record : chunk->records) {
      if (record.thread.load(std::memory_order_acquire) != self) continue;
      KelMatTraceLine* const line = record.line.load(std::memory_order_acquire);
      if (line != nullptr) visit(*line);
    }
  }
}

}  // namespace

KelMatTraceLine::KelMatTraceLine()
    : writer(nullptr),
      data(nullptr),
      begin(0),
      end(0),
      capacity(0),
      ended(0),
      busy(false),
      cut(false),
      file(nullptr) {
  writer = &Claim(this)->thread;
}

KelMatTraceLine::~KelMatTraceLine() {
  auto* const record = reinterpret_cast<Record*>(writer);
  // Out of the handlers' reach first, then freed.
  record->thread.store(0, std::memory_order_relaxed);
  record->line.store(nullptr, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  delete[] data;
}

void KelMatTraceLine::Grow(std::size_t length) {
  const std::size_t size = end - begin;
  if (end + length <= capacity) return;
  // A new block, then the switch to it, then the old one freed: a handler
  // reads one block or the other, never a freed one.
  std::size_t grown = capacity < 128 ? 256 : capacity * 2;
  while (grown < size + length) grown *= 2;
  char* const fresh = new char[grown];
  if (size != 0) std::memcpy(fresh, data + begin, size);
  char* const old = data;
  const std::size_t shift = begin;
  data = fresh;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  end = size;
  begin = 0;
  ended = ended > shift ? ended - shift : 0;
  capacity = grown;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  delete[] old;
}

void KelMatTraceLine::Consume(std::size_t length) noexcept {
  const std::size_t size = end - begin;
  if (length >= size) {
    // Emptied: the end first, so that a handler never sees stale bytes.
    end = begin;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    begin = 0;
    end = 0;
    ended = 0;
    return;
  }
  begin = begin + length;
}

// --- the trace file ----------------------------------------------------------

namespace {

// Blocks this thread's asynchronous signals while it lives, for a change that
// a handler must not find half made. Faults of this thread are left through.
class SignalsHeld {
 public:
  SignalsHeld() noexcept {
#if !defined(_WIN32)
    sigset_t all;
    sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
#endif
  }
  ~SignalsHeld() {
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
#if !defined(_WIN32)
  sigset_t previous;
#endif
};

// The trace files' streams, which trace streams recognise by address.
constexpr int kFileStreams = 8;
std::atomic<KelMatTraceFileStream*> fileStreams[kFileStreams];

}  // namespace

KelMatTraceFileBuffer::KelMatTraceFileBuffer() noexcept
#if defined(_WIN32)
    : handle(nullptr),
#else
    : fd(-1),
#endif
      waitsForReader(false),
      nonBlocking(false),
      timeStampOff(false),
      lastByte('\n'),
      refusals(kClosed),
      writer(0),
      written(0),
      filled(0),
      lineEnd(0),
      tailOwner(nullptr),
      lost(0),
      lostError(0) {
}

KelMatTraceFileBuffer::~KelMatTraceFileBuffer() { Close(); }

bool KelMatTraceFileBuffer::Open(const char* path, bool append) {
  KelMatTraceLock::BeforeCancellationPoint();  // open() and close() are
  Close();
#if defined(_WIN32)
  // Sharing as the C runtime's fopen() does: readers and writers are let in.
  // A handle with append access only writes at the end of the file whatever
  // another process did to it; it cannot truncate, hence the first handle.
  // Handles are made without inheritance: programs the application starts
  // do not hold the file.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (!append) {
    HANDLE truncating = CreateFileA(path, GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (truncating == INVALID_HANDLE_VALUE) return false;
    CloseHandle(truncating);
  }
  HANDLE appending = CreateFileA(path, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (appending == INVALID_HANDLE_VALUE) return false;
  handle = appending;
  waitsForReader = GetFileType(appending) != FILE_TYPE_DISK;
#else
  // Created with the mode fopen() gives; O_APPEND makes every write land at
  // the current end of the file, after what other processes wrote; programs
  // the application starts do not inherit it.
  const int how = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (append ? 0 : O_TRUNC);
  int opened;
  struct stat named {};
  if (stat(path, &named) == 0 && S_ISFIFO(named.st_mode)) {
    // A FIFO without a reader keeps open() waiting: outside the lock, so
    // that signals still reach this thread and other threads still trace
    // (into no file, while none is open).
    {
      const KelMatTraceLock::Unlocked unlocked;
      do {
        opened = ::open(path, how, 0666);
      } while (opened < 0 && errno == EINTR);
    }
    if (IsOpen()) {
      // Another control call opened a file meanwhile: the later one stays.
      if (opened >= 0) ::close(opened);
      return true;
    }
  } else {
    do {
      opened = ::open(path, how, 0666);
    } while (opened < 0 && errno == EINTR);
  }
  if (opened < 0) return false;
  fd = opened;
  // A pipe, a FIFO, a terminal or a socket can keep a write waiting for as
  // long as its reader pleases: writes to it do not block, and a writer that
  // finds it full waits outside the lock, where a signal can reach it.
  struct stat status {};
  waitsForReader = fstat(fd, &status) == 0 && !S_ISREG(status.st_mode);
  nonBlocking = false;
  if (waitsForReader) {
    const int flags = fcntl(fd, F_GETFL);
    nonBlocking = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }
#endif
  lastByte = '\n';
  Refuse(kClosed | kLineEnded | kMuted, false);
  written = 0;
  filled = 0;
  lineEnd = 0;
  tailOwner = nullptr;
  lost = 0;
  lostError = 0;
  return true;
}

bool KelMatTraceFileBuffer::Close() {
  if (!IsOpen()) return true;
  KelMatTraceLock::BeforeCancellationPoint();
  bool ok = true;
  while (written < filled) ok = WriteUpTo(filled) && ok;
#if defined(_WIN32)
  const bool closed = CloseHandle(handle) != 0;
  handle = nullptr;
  Refuse(kClosed, true);
#else
  // The descriptor is gone even when close() reports an error: never retried.
  const bool closed = ::close(fd) == 0;
  fd = -1;
  Refuse(kClosed, true);
#endif
  tailOwner = nullptr;
  return ok && closed;
}

void KelMatTraceFileBuffer::Pieces(std::uint64_t from, std::uint64_t to, const char*& first,
                                   std::size_t& firstLength, const char*& second,
                                   std::size_t& secondLength) const noexcept {
  const std::size_t at = static_cast<std::size_t>(from % kAreaSize);
  const std::size_t length = static_cast<std::size_t>(to - from);
  first = area + at;
  firstLength = length < kAreaSize - at ? length : kAreaSize - at;
  second = area;
  secondLength = length - firstLength;
}

char KelMatTraceFileBuffer::LastByte() const noexcept {
  return filled > written ? area[(filled - 1) % kAreaSize] : lastByte;
}

bool KelMatTraceFileBuffer::DropsRepeatedLineEnd(char first) noexcept {
  if ((Refusals() & kLineEnded) == 0) return false;
  Refuse(kLineEnded, false);
  return first == '\n';
}

template <typename Count>
long KelMatTraceFileBuffer::WriteOnce(const char* first, std::size_t firstLength,
                                      const char* second, std::size_t secondLength,
                                      const Count& count) noexcept {
  // A handler that interrupts this thread from the system call to the count
  // finds the mark and waits for the section's end: it would otherwise write
  // the bytes the kernel took a second time. Without the count inside the
  // mark, a signal delivered between the two (a blocked one is delivered the
  // moment it is let through) found them still unwritten.
  writer.store(KelMatTraceLock::Self(), std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const long taken = WriteSystemCall(first, firstLength, second, secondLength);
  if (taken > 0) count(static_cast<std::size_t>(taken));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  writer.store(0, std::memory_order_relaxed);
  return taken;
}

bool KelMatTraceFileBuffer::ThisThreadIsWriting() const noexcept {
  return writer.load(std::memory_order_relaxed) == KelMatTraceLock::Self();
}

long KelMatTraceFileBuffer::WriteSystemCall(const char* first, std::size_t firstLength,
                                            const char* second, std::size_t secondLength) noexcept {
  KelMatTraceLock::BeforeCancellationPoint();
#if defined(_WIN32)
  DWORD taken = 0;
  if (firstLength == 0) {
    first = second;
    firstLength = secondLength;
  }
  const DWORD piece = firstLength > 0x40000000 ? 0x40000000 : static_cast<DWORD>(firstLength);
  if (!::WriteFile(handle, first, piece, &taken, nullptr)) {
    errno = EIO;
    return -1;
  }
  return static_cast<long>(taken);
#else
  iovec pieces[2] = {{const_cast<char*>(first), firstLength},
                     {const_cast<char*>(second), secondLength}};
  const int count = secondLength != 0 ? 2 : 1;
  return static_cast<long>(
      ::writev(fd, firstLength != 0 ? pieces : pieces + 1, firstLength != 0 ? count : 1));
#endif
}

void KelMatTraceFileBuffer::WaitForRoom() noexcept {
#if !defined(_WIN32)
  // Outside the lock: other threads collect meanwhile, and a handler finds
  // everything where it belongs. The thread is still inside its section.
  KelMatTraceLock::BeforeCancellationPoint();
  const KelMatTraceLock::Unlocked unlocked;
  pollfd room{fd, POLLOUT, 0};
  poll(&room, 1, -1);
#endif
}

void KelMatTraceFileBuffer::Lose(std::size_t length, int error) noexcept {
  if (length == 0) return;
  lost += length;
  lostError = error;
}

bool KelMatTraceFileBuffer::ReportLoss() noexcept {
  if (lost == 0) return true;
  // "[time][ERROR][MAT_VISU] : 1234 bytes of trace lost: No space left on device"
  char line[kErrorHeaderRoom + 200];
  const std::size_t headerLength = FormatErrorHeader(line, timeStampOff, false);
  KelMatTraceText text(line + headerLength, sizeof line - headerLength);
  text.Decimal(lost);
  text.Append(" bytes of trace lost: ");
  const char* const reason = std::strerror(lostError);
  text.AppendClipped(reason, std::strlen(reason), 1);
  text.Append('\n');
  const char* next = line;
  std::size_t left = headerLength + text.Length();
  // A line that the file cannot take now waits for the next write.
  while (left > 0) {
    const long taken = WriteOnce(next, left, nullptr, 0, [&](std::size_t length) {
      next += length;
      left -= length;
    });
    if (taken > 0) continue;
    if (taken < 0 && errno == EINTR) continue;
    if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitForRoom();
      continue;
    }
    return false;  // tried again at the next write
  }
  lost = 0;
  return true;
}

bool KelMatTraceFileBuffer::WriteUpTo(std::uint64_t upto) noexcept {
  if (!IsOpen()) return false;
  bool ok = true;
  while (written < upto) {
    if (lost != 0 && !ReportLoss()) {
      // The output still takes nothing: this text is lost too.
      Lose(static_cast<std::size_t>(upto - written), lostError);
      written = upto;
      return false;
    }
    if (written >= upto) break;  // written by another thread while this one waited
    const char* first;
    const char* second;
    std::size_t firstLength;
    std::size_t secondLength;
    Pieces(written, upto, first, firstLength, second, secondLength);
    const long taken =
        WriteOnce(first, firstLength, second, secondLength, [this](std::size_t length) {
          const std::uint64_t next = written + length;
          lastByte = area[(next - 1) % kAreaSize];
          written = next;
        });
    if (taken > 0) continue;
    if (taken < 0 && errno == EINTR) continue;
    if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitForRoom();
      continue;
    }
    // ENOSPC, EIO, a closed pipe: what could not be written is lost, and
    // nothing more; the next write tries again.
    Lose(static_cast<std::size_t>(upto - written), taken < 0 ? errno : EIO);
    written = upto;
    ok = false;
  }
  if (lineEnd < written) lineEnd = written;
  return ok;
}

bool KelMatTraceFileBuffer::WriteThrough(const char* text, std::size_t length,
                                         KelMatTraceLine* line) noexcept {
  bool ok = true;
  while (written < filled) ok = WriteUpTo(filled) && ok;
  tailOwner = nullptr;
  while (length > 0) {
    if (lost != 0 && !ReportLoss()) break;
    const long taken = WriteOnce(text, length, nullptr, 0, [&](std::size_t done) {
      text += done;
      length -= done;
      lastByte = text[-1];
      if (line != nullptr) line->begin = line->begin + done;
    });
    if (taken > 0) continue;
    if (taken < 0 && errno == EINTR) continue;
    if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitForRoom();
      // A handler that ran meanwhile wrote the rest of the line.
      if (line != nullptr && line->IsEmpty()) return ok;
      continue;
    }
    break;
  }
  if (length > 0) {
    Lose(length, lost != 0 ? lostError : (errno != 0 ? errno : EIO));
    if (line != nullptr) line->begin = line->begin + length;
    return false;
  }
  return ok;
}

bool KelMatTraceFileBuffer::MakeRoom(std::size_t length) noexcept {
  if (length > kAreaSize) return false;
  while (Room() < length) {
    if (lineEnd > written) {
      WriteUpTo(lineEnd);
    } else {
      // Nothing but an open line longer than the room: it goes in pieces.
      WriteUpTo(filled);
      tailOwner = nullptr;
    }
  }
  return true;
}

void KelMatTraceFileBuffer::PutDirectOtherwise(const KelMatTraceLine* owner, const char* text,
                                               std::size_t length) noexcept {
  if (!IsOpen() || IsSealed() || length == 0) return;
  if (DropsRepeatedLineEnd(text[0])) {
    ++text;
    if (--length == 0) return;
  }
  // Streams hand over text cut after each line feed: one, if any, is last.
  // (A header may hold one inside; the line then ends at its end.)
  const char* const newline = text[length - 1] == '\n' ? text + length - 1 : nullptr;
  if (!MakeRoom(length)) {
    WriteThrough(text, length, nullptr);
    lineEnd = filled;
  } else {
    const std::uint64_t at = filled;
    // The caller's text may fault here: nothing of it counts before the store.
    CopyIn(at, text, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    filled = at + length;
    if (newline != nullptr) lineEnd = at + static_cast<std::size_t>(newline - text) + 1;
  }
  if (newline == nullptr) {
    tailOwner = owner;
    return;
  }
  tailOwner = newline == text + length - 1 ? nullptr : owner;
  if (WritesEachLine()) WriteUpTo(lineEnd);
}

void KelMatTraceFileBuffer::TakeFrom(KelMatTraceLine& line, std::size_t length) noexcept {
  if (length == 0) return;
  if (!IsOpen() || IsSealed()) {
    line.Consume(length);
    return;
  }
  if (DropsRepeatedLineEnd(line.Data()[0])) {
    line.Consume(1);
    if (--length == 0) return;
  }
  if (!MakeRoom(length)) {
    // Longer than the area: straight to the file, taken out as it goes.
    const std::size_t rest = line.Size() - length;
    WriteThrough(line.Data(), length, &line);
    if (line.Size() > rest) line.Consume(line.Size() - rest);
    if (line.IsEmpty()) line.Consume(0);
    lineEnd = filled;
    return;
  }
  // A handler that ran while this thread waited for room took the line.
  if (line.Size() < length) length = line.Size();
  if (length == 0) return;
  const char* const text = line.Data();
  const bool ends = text[length - 1] == '\n';
  const std::uint64_t tail = lineEnd > written ? lineEnd : written;
  if (ends && tailOwner != nullptr && tailOwner != &line && filled > tail &&
      !KelMatTraceThreads::IsSingleThreaded()) {
    // Another line is open at the area's end, written there at once before
    // this process had threads: this whole line goes before it. Rare (only as
    // a process gains its second thread), and done with the signals held, as
    // the tail moves. With one thread, text goes where it would have gone
    // character by character: after it.
    const SignalsHeld held;
    for (std::uint64_t from = filled; from > tail; --from) {
      area[(from - 1 + length) % kAreaSize] = area[(from - 1) % kAreaSize];
    }
    CopyIn(tail, text, length);
    filled = filled + length;
    lineEnd = tail + length;
    line.Consume(length);
    return;
  }
  CopyIn(filled, text, length);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  filled = filled + length;
  line.Consume(length);
  if (ends) {
    lineEnd = filled;
    tailOwner = nullptr;
  } else {
    tailOwner = &line;
  }
}

void KelMatTraceFileBuffer::Disown(const KelMatTraceLine* owner) noexcept {
  if (tailOwner == owner) tailOwner = nullptr;
}

bool KelMatTraceFileBuffer::WriteOutEndedLines() noexcept {
  if (!IsOpen()) return true;
  const bool hadLoss = lost != 0;
  const bool ok = WriteUpTo(lineEnd);
  // Bytes lost before this call and not reported yet are reported now, or
  // the file still refuses.
  return ok && (!hadLoss || lost == 0 || ReportLoss());
}

void KelMatTraceFileBuffer::EndOpenLine() noexcept {
  if (!IsOpen() || IsSealed() || LastByte() == '\n') return;
  if (Room() == 0) MakeRoom(1);
  CopyIn(filled, "\n", 1);
  filled = filled + 1;
  lineEnd = filled;
  tailOwner = nullptr;
  Refuse(kLineEnded, true);
}

KelMatTraceFileBuffer::int_type KelMatTraceFileBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize KelMatTraceFileBuffer::xsputn(const char_type* text, std::streamsize count) {
  const KelMatTraceLock::Guard guard;
  if (!IsOpen() || IsSealed()) return 0;
  // Whoever writes here without a trace stream: the open line it leaves is
  // nobody's.
  const char* p = text;
  const char* const stop = text + count;
  while (p < stop) {
    const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    const char* const next = newline != nullptr ? static_cast<const char*>(newline) + 1 : stop;
    PutDirect(nullptr, p, static_cast<std::size_t>(next - p));
    p = next;
  }
  return count;
}

int KelMatTraceFileBuffer::sync() {
  const KelMatTraceLock::Guard guard;
  if (!IsOpen() || IsSealed()) return -1;
  return WriteOutEndedLines() ? 0 : -1;
}

std::size_t KelMatTraceFileBuffer::FormatErrorHeader(char* out, bool timeOff,
                                                     bool fromHandler) noexcept {
  char* p = out;
  *p++ = '[';
  if (!timeOff) {
    p += fromHandler ? KelMatTraceTime::FormatNowInLastZone(p) : KelMatTraceTime::FormatNow(p);
  }
  p = KelMatTraceHeader::AppendAfterTime(p, KelMatTraceConst::ERROR, KelMatTraceConst::MAT_VISU, 0,
                                         nullptr, 0, 0);
  return static_cast<std::size_t>(p - out);
}

// --- from handlers -------------------------------------------------------------

void KelMatTraceFileBuffer::WriteFromHandler(const char* first, std::size_t firstLength,
                                             const char* second, std::size_t secondLength,
                                             long long deadlineNs) noexcept {
  if (!IsOpen()) return;
  if (firstLength == 0) {
    first = second;
    firstLength = secondLength;
    second = nullptr;
    secondLength = 0;
  }
  if (firstLength == 0) return;
#if defined(_WIN32)
  (void)deadlineNs;
  const char* const pieces[2] = {first, second};
  const std::size_t lengths[2] = {firstLength, secondLength};
  for (int i = 0; i < 2; ++i) {
    const char* piece = pieces[i];
    std::size_t left = lengths[i];
    while (left > 0) {
      DWORD taken = 0;
      if (!::WriteFile(handle, piece, static_cast<DWORD>(left), &taken, nullptr) || taken == 0) {
        Lose(left, EIO);
        return;
      }
      piece += taken;
      left -= taken;
      lastByte = piece[-1];
    }
  }
#else
  // The descriptor may block (a regular file): that write ends in a moment.
  // A pipe's does not; it is waited for until the deadline, and after it
  // the handler takes what the pipe takes at once.
  iovec pieces[2] = {{const_cast<char*>(first), firstLength},
                     {const_cast<char*>(second), secondLength}};
  iovec* next = pieces;
  iovec* const last = secondLength != 0 ? pieces + 2 : pieces + 1;
  const int flags = nonBlocking || !waitsForReader ? -1 : fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (next != last) {
    const ssize_t taken = ::writev(fd, next, static_cast<int>(last - next));
    if (taken > 0) {
      std::size_t left = static_cast<std::size_t>(taken);
      while (next != last && left >= next->iov_len) {
        left -= next->iov_len;
        lastByte = static_cast<const char*>(next->iov_base)[next->iov_len - 1];
        ++next;
      }
      if (next != last && left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
        lastByte = static_cast<const char*>(next->iov_base)[-1];
      }
      continue;
    }
    if (taken < 0 && errno == EINTR) continue;
    const long long left = deadlineNs - KelMatTraceLock::Now();
    if ((taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || left <= 0) break;
    pollfd room{fd, POLLOUT, 0};
    poll(&room, 1, static_cast<int>(left / 1000000) + 1);
  }
  for (; next != last; ++next) Lose(next->iov_len, EAGAIN);
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
#endif
}

void KelMatTraceFileBuffer::WriteLineFromHandler(const char* text, std::size_t length,
                                                 long long deadlineNs) noexcept {
  if (!IsOpen() || length == 0) return;
  const bool open = lastByte != '\n';
  WriteFromHandler("\n", open ? 1 : 0, text, length, deadlineNs);
}

bool KelMatTraceFileBuffer::ThisThreadIsChanging() const noexcept {
  bool changing = false;
  ForEachLineOfThisThread([&](const KelMatTraceLine& line) { changing = changing || line.busy; });
  return changing;
}

void KelMatTraceFileBuffer::WriteEverythingFromHandler(bool ownsArea,
                                                       long long deadlineNs) noexcept {
  if (!IsOpen()) return;
  const KelMatTraceLine* tail = nullptr;
  if (ownsArea) {
    // Read once; whatever they say, nothing outside the area is read.
    const std::uint64_t from = written;
    const std::uint64_t to = filled;
    if (to >= from && to - from <= kAreaSize) {
      const char* first;
      const char* second;
      std::size_t firstLength;
      std::size_t secondLength;
      Pieces(from, to, first, firstLength, second, secondLength);
      // Counted as written before the write: a process that survives its
      // signal does not write them again.
      written = to;
      lineEnd = to;
      if (to != from && area[(to - 1) % kAreaSize] != '\n') tail = tailOwner;
      tailOwner = nullptr;
      WriteFromHandler(first, firstLength, second, secondLength, deadlineNs);
    }
  }
  // This thread's lines bound for this file, each once and ended. The line
  // the area's open tail belongs to continues it.
  ForEachLineOfThisThread([&](KelMatTraceLine& line) {
    if (line.file != this) return;
    const std::size_t from = line.begin;
    const std::size_t to = line.end;
    char* const text = line.data;
    if (to > from && text != nullptr) {
      line.end = from;  // counted as written, as the area was
      const bool open = lastByte != '\n' && &line != tail;
      WriteFromHandler("\n", open ? 1 : 0, text + from, to - from, deadlineNs);
    }
    if (to > from || &line == tail) line.cut = true;
  });
  if (tail != nullptr && !tail->cut) {
    // The tail's line is not this thread's: it is ended here all the same.
    const_cast<KelMatTraceLine*>(tail)->cut = true;
  }
  if (lastByte != '\n') {
    WriteFromHandler("\n", 1, nullptr, 0, deadlineNs);
    if (tail == nullptr) Refuse(kLineEnded, true);
  }
}

KelMatTraceFileStream::KelMatTraceFileStream() : std::ostream(nullptr) {
  rdbuf(&buffer);
  for (auto& slot : fileStreams) {
    KelMatTraceFileStream* expected = nullptr;
    if (slot.compare_exchange_strong(expected, this)) break;
  }
}

KelMatTraceFileStream::~KelMatTraceFileStream() {
  for (auto& slot : fileStreams) {
    KelMatTraceFileStream* expected = this;
    if (slot.compare_exchange_strong(expected, nullptr)) break;
  }
}

// --- streams of the application's ------------------------------------------------

namespace KelMatTraceHandOff {

KelMatTraceFileBuffer* FileOf(const std::ostream* target) noexcept {
  if (target == nullptr) return nullptr;
  for (const auto& slot : fileStreams) {
    KelMatTraceFileStream* const stream = slot.load(std::memory_order_acquire);
    if (stream == target) return &stream->File();
  }
  return nullptr;
}

bool WritesDirectly(const std::ostream& target) noexcept {
  return StateWritesDirectly(target, true);  // one step to the virtual base, not four
}

namespace {

// Runs `write` on the target's buffer (it returns how many characters the
// buffer took) the way the target's own write() and put() do with an empty
// exception mask: a short write or a throwing buffer leaves badbit set and
// nothing escapes, except a thread's forced unwinding. A buffer that throws
// counts as having taken nothing. A good stream has a buffer.
template <typename BufferWrite>
inline std::streamsize WriteToBuffer(std::ostream& out, std::streamsize count, BufferWrite write) {
  std::streamsize taken = 0;
  KelMatTraceLock::BeforeCancellationPoint();  // a buffer of the application's may write
  try {
    taken = write(*out.rdbuf());
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    out.setstate(std::ios::badbit);
    throw;
#endif
  } catch (...) {
  }
  if (taken != count) out.setstate(std::ios::badbit);
  return taken;
}

// The standard file and string buffers take a short run that fits their put
// area by copying it there (the file buffer writes runs of 1024 bytes and
// more straight to the file). Doing that copy here spares two virtual calls
// per run; every other buffer gets its own sputn().
class PutArea : public std::streambuf {
 public:
  static constexpr std::streamsize kDirectRun = 1024;

  // The standard buffers' type descriptions are unique objects of the C++
  // runtime, so comparing addresses settles the usual case; the last type
  // found to be neither (standard output's buffer, usually) is remembered,
  // since telling it apart compares the types' names.
  static bool IsCopyable(const std::type_info& type) {
    if (&type == &typeid(std::filebuf) || &type == &typeid(std::stringbuf)) return true;
    static std::atomic<const std::type_info*> lastRefused{nullptr};
    if (&type == lastRefused.load(std::memory_order_relaxed)) return false;
    const bool copyable = type == typeid(std::filebuf) || type == typeid(std::stringbuf);
    if (!copyable) lastRefused.store(&type, std::memory_order_relaxed);
    return copyable;
  }

  static bool Copy(std::streambuf& sink, const char* text, std::streamsize count) {
    return Copy(sink, text, count, nullptr, 0);
  }
  // Both runs, as two Copy() calls would take them, or neither.
  static bool Copy(std::streambuf& sink, const char* first, std::streamsize firstCount,
                   const char* second, std::streamsize secondCount) {
    if (firstCount >= kDirectRun || secondCount >= kDirectRun) return false;
    if (!IsCopyable(typeid(sink))) return false;
    char* const next = (sink.*&PutArea::pptr)();
    if (next == nullptr || (sink.*&PutArea::epptr)() - next <= firstCount + secondCount) {
      return false;
    }
    KelMatTraceCopy::Short(next, first, static_cast<size_t>(firstCount));
    KelMatTraceCopy::Short(next + firstCount, second, static_cast<size_t>(secondCount));
    (sink.*&PutArea::pbump)(static_cast<int>(firstCount + secondCount));
    return true;
  }
};

}  // namespace

bool CopyIntoArea(std::ostream& target, const char* text, std::streamsize count) {
  return WritesDirectly(target) && PutArea::Copy(*target.rdbuf(), text, count);
}

bool CopyIntoArea(std::ostream& target, const char* first, std::streamsize firstCount,
                  const char* second, std::streamsize secondCount) {
  return WritesDirectly(target) &&
         PutArea::Copy(*target.rdbuf(), first, firstCount, second, secondCount);
}

std::streamsize WriteDirectly(std::ostream& target, const char* text, std::streamsize count) {
  return WriteToBuffer(target, count, [&](std::streambuf& sink) {
    return PutArea::Copy(sink, text, count) ? count : sink.sputn(text, count);
  });
}

std::streamsize SputnDirectly(std::ostream& target, const char* text, std::streamsize count) {
  return WriteToBuffer(target, count,
                       [&](std::streambuf& sink) { return sink.sputn(text, count); });
}

std::streamsize PutDirectly(std::ostream& target, char c) {
  return WriteToBuffer(target, 1, [c](std::streambuf& sink) -> std::streamsize {
    return std::streambuf::traits_type::eq_int_type(sink.sputc(c),
                                                    std::streambuf::traits_type::eof())
               ? 0
               : 1;
  });
}

void Write(std::ostream& target, const char* text, std::streamsize count) {
  if (!WritesDirectly(target)) {
    KelMatTraceLock::BeforeCancellationPoint();
    target.write(text, count);
    return;
  }
  WriteDirectly(target, text, count);
}

void Put(std::ostream& target, char c) {
  if (!WritesDirectly(target)) {
    KelMatTraceLock::BeforeCancellationPoint();
    target.put(c);
    return;
  }
  PutDirectly(target, c);
}

void HandOver(KelMatTraceLine& line, std::size_t length, std::ostream& target) {
  if (length == 0) return;
  const KelMatTraceLock::Guard guard;
  // The line knows the trace file it is bound for (SetFile(), from FileOf()
  // when its stream was bound): no look-up a line.
  if (KelMatTraceFileBuffer* const file = line.File()) {
    if (file->IsMuted()) {
      line.Consume(length);
      return;
    }
    file->TakeFrom(line, length);
    if (file->WritesEachLine()) file->WriteOutEndedLines();
    return;
  }
  try {
    Write(target, line.Data(), static_cast<std::streamsize>(length));
  } catch (...) {
    line.Consume(length);
    throw;
  }
  line.Consume(length);
}

}  // namespace KelMatTraceHandOff
