#ifndef KelMatTraceFileBuffer_h
#define KelMatTraceFileBuffer_h

#include <atomic>
#include <cstddef>
#include <ostream>
#include <streambuf>

// The trace file's stream buffer: the file and the memory before it both
// belong to the library, so a signal handler can hand the buffered text to the
// file with one system call and no lock.

// KelMatTraceFileBuffer
//
// A std::streambuf over one file, buffered as std::filebuf is: an 8 KiB put
// area, written out when it is full, at sync() and at Close(); a run of 1 KiB
// or more, or one that does not fit the space left, goes to the file at once
// after what is buffered. The file is created or truncated when opened, then
// only appended to, so that two processes writing one file (a child that
// inherited the output) never leave a run of zero bytes between their texts.
// While no file is open every write fails, as a closed filebuf's does.
// Not thread-safe; the stream over it is guarded by its owner.
//
// Writing out to a regular file is never interrupted by an asynchronous
// signal of this thread: a handler meets the area either before the bytes
// went to the file or after they were counted as written, never between, so
// no byte reaches the file twice. A pipe or a FIFO may keep a write waiting
// for ever; there signals are let through, so that they can still end the
// process, and a handler may repeat part of the write it interrupted.
class KelMatTraceFileBuffer final : public std::streambuf {
 public:
  KelMatTraceFileBuffer() noexcept;
  // Writes what is buffered and closes the file.
  ~KelMatTraceFileBuffer() override;

  KelMatTraceFileBuffer(const KelMatTraceFileBuffer&) = delete;
  KelMatTraceFileBuffer& operator=(const KelMatTraceFileBuffer&) = delete;

  // Closes any open file, then creates `path` or empties it, in binary; with
  // `append`, an existing file keeps its content. False when it cannot be
  // opened; the buffer stays closed then.
  bool Open(const char* path, bool append = false);
  bool IsOpen() const;
  // Writes what is buffered and closes the file; false when either failed.
  bool Close();

  // Counts the files this buffer opened: a line that a trace stream started
  // in an earlier file is over, and is not continued in this one.
  unsigned Generation() const noexcept { return generation.load(std::memory_order_relaxed); }
  // Generation() while trace streams may copy into the area themselves (not
  // muted, not written out line by line); 0, which no file has, otherwise.
  unsigned PlainGeneration() const noexcept {
    return IsMuted() || WritesEachLine() ? 0 : Generation();
  }

  // While muted, the file is kept open but trace streams treat it as no
  // target at all: their text is dropped and their line state stays.
  void SetMuted(bool on) noexcept { muted.store(on, std::memory_order_relaxed); }
  bool IsMuted() const noexcept { return muted.load(std::memory_order_relaxed); }

  // With this on, trace streams hand each ended line to the file as soon as
  // it ends (WriteOutEndedLines()), and copy nothing into the area
  // themselves.
  void SetWriteEachLine(bool on) noexcept { writeEachLine.store(on, std::memory_order_relaxed); }
  bool WritesEachLine() const noexcept { return writeEachLine.load(std::memory_order_relaxed); }

  // Takes `count` bytes as sputn() does, and stores 0 in `*recorded` the
  // moment they count as taken: copied into the area, or written out with
  // this thread's signals held. A trace stream records the text it is handing
  // over for this thread's fatal-signal handler; the handler then finds it
  // either in that record or in the file's buffer, never in both. A null
  // `recorded` makes it xsputn().
  std::streamsize PutRecorded(const char* text, std::streamsize count,
                              volatile size_t* recorded) noexcept;

  // Writes out the buffered text up to its last line feed; what follows it,
  // an open line, stays buffered. False on a write error.
  bool WriteOutEndedLines() noexcept;

  // Ends the file's last line with a line feed if it is open; the next line
  // feed written, which would end the same line, is then dropped.
  void EndOpenLine() noexcept;

  // For a fatal-signal or exception handler, which may interrupt this buffer
  // in any state and must neither allocate nor lock: writes the buffered text
  // and counts it as written, so that a process that survives its signal does
  // not write it twice. Then WriteFromHandler() adds what it has.
  void WriteOutFromHandler() noexcept;
  // From a handler, after WriteOutFromHandler(): a recorded text the
  // interrupted code had just copied into the area, and not yet forgotten,
  // was written with it; this leaves out of `text` what was.
  void SkipWrittenFromHandler(const char*& text, size_t& length) const noexcept;
  // Writes `length` bytes from a handler, giving up when the file takes
  // nothing for a while (a full pipe, a stopped reader): a crash must end the
  // process. Tracks the file's last byte, as every write here does.
  void WriteFromHandler(const char* data, size_t length) noexcept;
  // From a handler: ends the file's last line, as EndOpenLine().
  void EndOpenLineFromHandler() noexcept;

  // From a handler: refuses every further write until Unseal(), so that no
  // text written after the handler's last line reaches the file.
  void Seal() noexcept { sealed.store(true, std::memory_order_relaxed); }
  void Unseal() noexcept { sealed.store(false, std::memory_order_relaxed); }

  // False for a regular file, whose every write ends in a moment; true for a
  // pipe, a FIFO, a terminal or a socket, which can keep one waiting.
  bool WaitsForReader() const noexcept { return waitsForReader; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char_type* text, std::streamsize count) override;
  int sync() override;

 private:
  static constexpr size_t kAreaSize = 8192;

  // Writes all `length` bytes to the file; false on a write error.
  bool WriteAll(const char* data, size_t length) noexcept;
  // Writes both pieces, one after the other.
  bool WriteAll(const char* first, size_t firstLength, const char* second,
                size_t secondLength) noexcept;
  // Writes the put area out and empties it.
  bool WritePending() noexcept;
  void ResetArea() noexcept;
  // True when `first` is a line feed that would end the line ended already;
  // clears that state in any case.
  bool DropsRepeatedLineEnd(char first) noexcept;
  bool IsSealed() const noexcept { return sealed.load(std::memory_order_relaxed); }
  // The last byte of everything written so far, buffered or not.
  char LastByte() const noexcept;

#if defined(_WIN32)
  void* file;  // the file's HANDLE, or null
#else
  int file;  // the file descriptor, or -1
#endif
  char lastByte;            // the last byte the file got from this buffer; '\n' at start
  bool lineEnded;           // the open line was ended for its stream (by a handler, at unload)
  bool waitsForReader;      // the file is no regular file: a write may wait for its reader
  std::atomic<bool> muted;  // see SetMuted(); read without the lock
  std::atomic<bool> writeEachLine;   // see SetWriteEachLine()
  std::atomic<unsigned> generation;  // see Generation()
  std::atomic<bool> sealed;
  // The recorded text PutRecorded() is copying into the area: once pptr()
  // has reached `landingEnd`, its `landingCount` bytes at `landingText` are
  // in the area. Null outside the copy. Then what the handler wrote of it.
  const char* volatile landingText;
  volatile size_t landingCount;
  char* volatile landingEnd;
  const char* writtenText;
  size_t writtenCount;
  char area[kAreaSize];
};

// KelMatTraceFileStream
//
// The router's stream over its trace file. Trace streams recognise it by its
// type and ask its buffer directly whether it is muted, which file it is on,
// and whether they may copy into its area.
class KelMatTraceFileStream final : public std::ostream {
 public:
  KelMatTraceFileStream() : std::ostream(nullptr) { rdbuf(&buffer); }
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

#endif
