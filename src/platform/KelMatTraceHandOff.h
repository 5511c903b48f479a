#ifndef KelMatTraceHandOff_h
#define KelMatTraceHandOff_h

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>

#include "foundations/KelMatTraceCopy.h"
#include "foundations/KelMatTraceInline.h"
#include "platform/KelMatTraceLock.h"

// The hand-off of trace text, from the stream that writes it to the kernel,
// and what a fatal-signal handler writes of it.
//
// The invariant: every byte a trace stream writes for the trace file is in
// exactly one of three places, and moves only forward:
//   1. its stream's line (KelMatTraceLine), while the line is collected;
//   2. the trace file's area (KelMatTraceFileBuffer), a ring of 8 KiB;
//   3. the kernel, once written.
// A byte moves from one place to the next in one step that commits it: it is
// copied beyond the end of the next place, and then one store of a count
// makes it part of that place and another takes it out of the first. Both
// stores are made inside a section: the trace lock's (the area, the kernel)
// or the line's own change (the line). From a write system call to the count
// of what the kernel took, the thread is marked as writing
// (ThisThreadIsWriting()). A wait for room (a full pipe) is made outside
// every section.
//
// So a handler finds every place consistent, or its own thread inside a
// section, which ends in a moment: an asynchronous signal (a SIGABRT sent
// while the thread is marked as writing too) is then delivered again at its
// end (KelMatTraceLock::DeferSignal()); a fault there (the
// caller's text could not be read) finds nothing of that copy committed. A
// handler writes the area, then its own thread's lines bound for the file,
// each once: what it wrote counts as written, and a line it wrote counts as
// ended, so that a process that survives the signal starts the rest of that
// line anew, with a header.
//
// A line a stream writes at once (one thread, no statement) goes straight
// into the area, where it stays the area's open tail until it ends. A line
// collected by another thread meanwhile goes into the area before that tail,
// so that both stay whole. The area is written out up to its last line end:
// a reader of the file sees whole lines; a line longer than the area goes out
// in pieces.

class KelMatTraceFileBuffer;

// KelMatTraceLine
//
// One stream's text that is not handed over yet: the open line, and with
// threads or in a statement everything since the last hand-off. Owned by its
// stream, which is used by one thread at a time; registered where the
// handlers of that thread find it, however many lines are open. The memory a
// handler reads is never freed before the handler can no longer reach it.
class KelMatTraceLine {
 public:
  KelMatTraceLine();
  ~KelMatTraceLine();
  KelMatTraceLine(const KelMatTraceLine&) = delete;
  KelMatTraceLine& operator=(const KelMatTraceLine&) = delete;

  // Every change below is made inside a Change, which also names this
  // thread as the line's writer.
  class Change {
   public:
    KELMAT_ALWAYS_INLINE explicit Change(KelMatTraceLine& changed) noexcept : line(changed) {
      const std::uintptr_t self = KelMatTraceLock::Self();
      if (line.writer->load(std::memory_order_relaxed) != self) {
        line.writer->store(self, std::memory_order_release);
      }
      std::atomic_signal_fence(std::memory_order_seq_cst);
      line.busy = true;
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    KELMAT_ALWAYS_INLINE ~Change() {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      line.busy = false;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      KelMatTraceLock::LeftSection();
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    KelMatTraceLine& line;
  };

  // Adds text at the end: a line feed in it ends the line only at its end.
  // May throw std::bad_alloc, with nothing added.
  KELMAT_ALWAYS_INLINE void Append(const char* text, std::size_t length) {
    if (length == 0) return;
    char* const at = Room(length);
    // The caller's text may fault here: nothing of it counts before the store.
    const bool ends = text[length - 1] == '\n';
    KelMatTraceCopy::Short(at, text, length);
    Commit(length, ends);
  }
  void Append(char c) { Append(&c, 1); }
  // For a text made in place, with no line feed: room for `length` more
  // bytes after the end, the block grown if it must be (may throw
  // std::bad_alloc, with nothing changed); Added() then counts what was made
  // there, 1 byte or more.
  KELMAT_ALWAYS_INLINE char* Room(std::size_t length) {
    if (end + length > capacity) Grow(length);
    return data + end;
  }
  KELMAT_ALWAYS_INLINE void Added(std::size_t length) noexcept { Commit(length, false); }
  // Takes the first `length` bytes out: they were handed over.
  void Consume(std::size_t length) noexcept;

  std::size_t Size() const noexcept { return end - begin; }
  bool IsEmpty() const noexcept { return end == begin; }
  const char* Data() const noexcept { return data + begin; }
  // The bytes up to the last line feed added.
  std::size_t EndedSize() const noexcept { return ended > begin ? ended - begin : 0; }

  // True once after a handler wrote this line out and ended it: the next
  // character starts a new line. Clears it.
  bool TakeCut() noexcept {
    if (!cut) return false;
    cut = false;
    return true;
  }

  // The trace file this line is bound for, or null: handlers write only
  // lines bound for the trace file they guard.
  void SetFile(KelMatTraceFileBuffer* bound) noexcept { file = bound; }
  KelMatTraceFileBuffer* File() const noexcept { return file; }

 private:
  friend class KelMatTraceFileBuffer;
  friend struct KelMatTraceLineAccess;

  // Gives the block room for `length` more bytes after the end.
  void Grow(std::size_t length);
  // Counts the `length` bytes copied after the end; `ends` when the last of
  // them is a line feed (streams hand over text cut after each line feed:
  // one, if any, is last). The caller tells it from its own text: a byte
  // read back from the copy just stored waits for that store.
  KELMAT_ALWAYS_INLINE void Commit(std::size_t length, bool ends) noexcept {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const std::size_t at = end;
    end = at + length;
    if (ends) ended = at + length;
  }

  // The record where handlers find this line: the thread that last changed
  // it, its first member.
  std::atomic<std::uintptr_t>* writer;
  char* volatile data;
  volatile std::size_t begin;
  volatile std::size_t end;
  std::size_t capacity;
  std::size_t ended;   // one past the last line feed, as an index of `data`
  volatile bool busy;  // inside a Change
  volatile bool cut;   // written and ended by a handler
  KelMatTraceFileBuffer* volatile file;
};

// KelMatTraceFileBuffer
//
// The trace file and its area. A std::streambuf with no put area, so that
// every write reaches it and takes the same path. The file is created or
// truncated when opened (or appended to), then only appended to, so that two
// processes writing one file never leave a run of zero bytes between their
// texts. It is opened close-on-exec. While no file is open every write
// fails, as a closed filebuf's does.
//
// A failed write loses what it failed to write, and nothing more: the file
// takes lines again as soon as its output does, and the first text written
// after a loss is preceded by one ERROR line that says how many bytes were
// lost and why.
class KelMatTraceFileBuffer final : public std::streambuf {
 public:
  static constexpr std::size_t kAreaSize = 8192;

  KelMatTraceFileBuffer() noexcept;
  // Writes what is buffered and closes the file.
  ~KelMatTraceFileBuffer() override;

  KelMatTraceFileBuffer(const KelMatTraceFileBuffer&) = delete;
  KelMatTraceFileBuffer& operator=(const KelMatTraceFileBuffer&) = delete;

  // Closes any open file, then creates `path`, or empties it (continues it
  // when `append`). False when it cannot be opened; the buffer stays closed.
  bool Open(const char* path, bool append = false);
  bool IsOpen() const noexcept { return IsOpenHere(); }
  // IsOpen() for any thread: what the last Open() or Close() left, read
  // without the lock.
  bool IsClosed() const noexcept { return (Refusals() & kClosed) != 0; }
  // Writes everything buffered and closes the file; false when either failed.
  bool Close();

  // While muted, the file is kept open but trace streams treat it as no
  // target at all: their text is dropped and their line state stays.
  void SetMuted(bool on) noexcept { Refuse(kMuted, on); }
  bool IsMuted() const noexcept { return (Refusals() & kMuted) != 0; }

  // With this on, each ended line is written out as soon as it ends.
  void SetWriteEachLine(bool on) noexcept { Refuse(kEachLine, on); }
  bool WritesEachLine() const noexcept { return (Refusals() & kEachLine) != 0; }

  // True when nothing is special: the file is open, neither muted, sealed
  // nor writing each line out, and no line end is to be dropped. A text
  // then goes into the area as it is, when it fits.
  bool TakesPlainly() const noexcept { return Refusals() == 0; }

  // --- from trace streams, under the trace lock ----------------------------

  // Text a stream writes at once, in the middle or at the start of `owner`'s
  // line: a line feed in it ends the line only at its end.
  KELMAT_ALWAYS_INLINE void PutDirect(const KelMatTraceLine* owner, const char* text,
                                      std::size_t length) noexcept {
    // The usual case, inline: the text fits, and nothing is special.
    if (length == 0 || length > Room() || !TakesPlainly()) {
      PutDirectOtherwise(owner, text, length);
      return;
    }
    // The caller's text may fault here: nothing of it counts before the store.
    const bool ends = text[length - 1] == '\n';
    CopyIn(filled, text, length);
    Commit(owner, length, ends);
  }
  // The usual way for a text made in place: the area's next bytes in one
  // piece, at most `wanted`, their number in `length`, to be filled and then
  // committed; null when anything is special (PutDirect() then takes the
  // text). Nothing counts until Commit().
  char* Reserve(std::size_t wanted, std::size_t& length) noexcept {
    const std::size_t start = static_cast<std::size_t>(filled % kAreaSize);
    const std::size_t room = Room();
    length = kAreaSize - start < room ? kAreaSize - start : room;
    if (length > wanted) length = wanted;
    return TakesPlainly() ? area + start : nullptr;
  }
  // Commits the next `length` bytes of the area (1 or more), copied in or
  // made at what Reserve() gave, as `owner`'s: one store, after the copy.
  // `ends` when the last of them is a line feed, told from the caller's own
  // text, not read back from the area (that load would wait for the copy's
  // stores).
  KELMAT_ALWAYS_INLINE void Commit(const KelMatTraceLine* owner, std::size_t length,
                                   bool ends) noexcept {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const std::uint64_t end = filled + length;
    filled = end;
    if (ends) {
      lineEnd = end;
      tailOwner = nullptr;
    } else {
      tailOwner = owner;
    }
  }
  // Hands the first `length` bytes of `line` over, and takes them out of it.
  void TakeFrom(KelMatTraceLine& line, std::size_t length) noexcept;
  // `owner`'s line goes on elsewhere, or not at all: the area's open tail, if
  // it is that line's, is nobody's now.
  void Disown(const KelMatTraceLine* owner) noexcept;

  // Writes the area out up to its last line end; false when bytes were lost.
  bool WriteOutEndedLines() noexcept;

  // Ends the file's last line with a line feed if it is open; the next line
  // feed written, which would end the same line, is then dropped.
  void EndOpenLine() noexcept;

  // --- from handlers --------------------------------------------------------
  //
  // For a fatal-signal or exception handler, which may interrupt the process
  // anywhere and must neither allocate nor wait without end. Writes what may
  // be written until `deadlineNs` (KelMatTraceLock::Now()) and gives up
  // after it, writing what the file takes at once.

  // The area, then the calling thread's lines bound for this file, each
  // ended; every byte counts as written. `ownsArea` is false when another
  // thread holds the lock: the area is then left alone.
  void WriteEverythingFromHandler(bool ownsArea, long long deadlineNs) noexcept;
  // Writes `length` more bytes, after ending an open line.
  void WriteLineFromHandler(const char* text, std::size_t length, long long deadlineNs) noexcept;
  // True when a line of the calling thread bound for this file is in the
  // middle of a change.
  bool ThisThreadIsChanging() const noexcept;
  // True when the calling thread is between a write system call to this file
  // and the count of the bytes it took: they are in the kernel, and still
  // counted as the area's or the line's.
  bool ThisThreadIsWriting() const noexcept;

  // Refuses every further write until Unseal(), so that no text written after
  // a handler's last line reaches the file.
  void Seal() noexcept { Refuse(kSealed, true); }
  void Unseal() noexcept { Refuse(kSealed, false); }

  // The header of the library's own ERROR lines, "[time][ERROR][MAT_VISU] : ",
  // written to `out` (kErrorHeaderRoom bytes); its length. Async-signal-safe.
  static constexpr std::size_t kErrorHeaderRoom = 64;
  static std::size_t FormatErrorHeader(char* out, bool timeStampOff, bool fromHandler) noexcept;
  void SetTimeStampOff(bool on) noexcept { timeStampOff = on; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char_type* text, std::streamsize count) override;
  int sync() override;

 private:
  friend struct KelMatTraceFileAccess;

  // What keeps a text from going into the area as it is: one bit a reason,
  // set and cleared by single atomic operations, so that a handler's change
  // and the thread's own never undo each other.
  static constexpr unsigned char kClosed = 1;
  static constexpr unsigned char kMuted = 2;
  static constexpr unsigned char kEachLine = 4;
  static constexpr unsigned char kSealed = 8;
  static constexpr unsigned char kLineEnded = 16;  // the open line was ended for its stream
  unsigned char Refusals() const noexcept { return refusals.load(std::memory_order_relaxed); }
  void Refuse(unsigned char reason, bool on) noexcept {
    if (on) {
      refusals.fetch_or(reason, std::memory_order_relaxed);
    } else {
      refusals.fetch_and(static_cast<unsigned char>(~reason), std::memory_order_relaxed);
    }
  }
  bool IsSealed() const noexcept { return (Refusals() & kSealed) != 0; }
  void PutDirectOtherwise(const KelMatTraceLine* owner, const char* text,
                          std::size_t length) noexcept;
  std::size_t Room() const noexcept {
    return kAreaSize - static_cast<std::size_t>(filled - written);
  }
  // Copies into the ring at `at` (absolute), without committing.
  KELMAT_ALWAYS_INLINE void CopyIn(std::uint64_t at, const char* text,
                                   std::size_t length) noexcept {
    const std::size_t start = static_cast<std::size_t>(at % kAreaSize);
    const std::size_t first = length < kAreaSize - start ? length : kAreaSize - start;
    KelMatTraceCopy::Short(area + start, text, first);
    if (first != length) std::memcpy(area, text + first, length - first);
  }
  // Makes room for `length` bytes, writing out ended lines first and the
  // open tail if it must. False when the room cannot be made.
  bool MakeRoom(std::size_t length) noexcept;
  // Writes the area out up to `upto` (absolute); false when bytes were lost.
  bool WriteUpTo(std::uint64_t upto) noexcept;
  // Writes text that is no part of the area straight to the file, with the
  // area before it. When the text is `line`'s, the line gives up each byte
  // as it goes, and the write stops where a handler took the rest.
  bool WriteThrough(const char* text, std::size_t length, KelMatTraceLine* line) noexcept;
  // One write system call: the bytes written, or -1 with errno. `count`
  // counts the bytes taken (1 or more) before the thread stops being marked
  // as writing (ThisThreadIsWriting()).
  template <typename Count>
  long WriteOnce(const char* first, std::size_t firstLength, const char* second,
                 std::size_t secondLength, const Count& count) noexcept;
  long WriteSystemCall(const char* first, std::size_t firstLength, const char* second,
                       std::size_t secondLength) noexcept;
  // Waits for the file to take more, outside the lock.
  void WaitForRoom() noexcept;
  // Notes `length` bytes lost to `error`.
  void Lose(std::size_t length, int error) noexcept;
  // Writes the loss line, if bytes were lost since the last one.
  bool ReportLoss() noexcept;
  // True when `first` is a line feed that would end the line ended already;
  // clears that state in any case.
  bool DropsRepeatedLineEnd(char first) noexcept;
  char LastByte() const noexcept;
  // The ring's bytes [from, to) in up to two pieces.
  void Pieces(std::uint64_t from, std::uint64_t to, const char*& first, std::size_t& firstLength,
              const char*& second, std::size_t& secondLength) const noexcept;
  // From a handler: writes without waiting past the deadline.
  void WriteFromHandler(const char* first, std::size_t firstLength, const char* second,
                        std::size_t secondLength, long long deadlineNs) noexcept;

#if defined(_WIN32)
  void* handle;  // the file's HANDLE, or null
  bool IsOpenHere() const noexcept { return handle != nullptr; }
#else
  int fd;  // the file descriptor, or -1
  bool IsOpenHere() const noexcept { return fd >= 0; }
#endif
  bool waitsForReader;  // no regular file: a write may wait for its reader
  bool nonBlocking;     // the descriptor was made non-blocking
  bool timeStampOff;    // the loss line's header leaves the time out
  char lastByte;        // the last byte the file got; '\n' at start
  std::atomic<unsigned char> refusals;
  // The thread between a write system call and the count of its bytes, or 0.
  std::atomic<std::uintptr_t> writer;
  // The ring: bytes [written, filled) are the area, absolute offsets;
  // `lineEnd` is one past its last line feed (or `written`, if none is left).
  std::uint64_t written;
  std::uint64_t filled;
  std::uint64_t lineEnd;
  // The line whose open text is the area's tail [lineEnd, filled), or null.
  const KelMatTraceLine* volatile tailOwner;
  // Bytes lost since the last loss line, and why.
  std::uint64_t lost;
  int lostError;
  char area[kAreaSize];
};

// KelMatTraceFileStream
//
// The router's stream over its trace file. Trace streams recognise it by its
// address (KelMatTraceHandOff::FileOf()).
class KelMatTraceFileStream final : public std::ostream {
 public:
  KelMatTraceFileStream();
  ~KelMatTraceFileStream() override;
  KelMatTraceFileBuffer& File() noexcept { return buffer; }

  // Mutes the file (SetMuted()) and puts the stream in the bad state, so that
  // a stream writing into it without asking writes nothing either.
  void Mute(bool on) {
    buffer.SetMuted(on);
    if (on) {
      setstate(std::ios::badbit);
    } else {
      clear();
    }
  }

 private:
  KelMatTraceFileBuffer buffer;
};

namespace KelMatTraceHandOff {

// The trace file's buffer when `target` is a trace file's stream, else null.
KelMatTraceFileBuffer* FileOf(const std::ostream* target) noexcept;

// Writes to a stream of the application's with exactly the effect of its
// own write() and put(): same bytes, state bits and flushes. The standard
// file and string buffers take a short run by a copy into their put area.
void Write(std::ostream& target, const char* text, std::streamsize count);
void Put(std::ostream& target, char c);

// True when writing into `target`'s buffer ourselves has exactly the effect
// of its own write() and put(): good, tied to nothing, not unit-buffered, no
// exception mask.
bool WritesDirectly(const std::ostream& target) noexcept;
// The state test of WritesDirectly(): good, tied to nothing, no exception
// mask, and, where `unitbufCounts`, not unit-buffered (a trace stream's own
// unitbuf flush only syncs its buffer, which does nothing).
inline bool StateWritesDirectly(const std::ios& state, bool unitbufCounts) noexcept {
  return state.rdstate() == std::ios::goodbit && state.tie() == nullptr &&
         (!unitbufCounts || (state.flags() & std::ios::unitbuf) == 0) &&
         state.exceptions() == std::ios::goodbit;
}
// For such a target: writes and returns what its buffer took; a short write
// or a throwing buffer leaves badbit set.
std::streamsize WriteDirectly(std::ostream& target, const char* text, std::streamsize count);
std::streamsize PutDirectly(std::ostream& target, char c);
// The buffer's own sputn(), with the same care.
std::streamsize SputnDirectly(std::ostream& target, const char* text, std::streamsize count);
// The copy into a standard buffer's put area alone: false, with nothing
// done, when the run does not go that way.
bool CopyIntoArea(std::ostream& target, const char* text, std::streamsize count);
// Two runs so, one after the other, or neither.
bool CopyIntoArea(std::ostream& target, const char* first, std::streamsize firstCount,
                  const char* second, std::streamsize secondCount);

// Hands the first `length` bytes of `line` to `target` in one piece, under
// the trace lock, and takes them out of the line: to the trace file the line
// is bound for (KelMatTraceLine::SetFile()), or else to the stream of the
// application's. What the target throws is passed on, with the bytes
// taken out.
void HandOver(KelMatTraceLine& line, std::size_t length, std::ostream& target);

}  // namespace KelMatTraceHandOff

#endif
