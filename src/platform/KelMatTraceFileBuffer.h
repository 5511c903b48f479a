#ifndef KelMatTraceFileBuffer_h
#define KelMatTraceFileBuffer_h

#include <cstddef>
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
class KelMatTraceFileBuffer final : public std::streambuf {
 public:
  KelMatTraceFileBuffer() noexcept;
  // Writes what is buffered and closes the file.
  ~KelMatTraceFileBuffer() override;

  KelMatTraceFileBuffer(const KelMatTraceFileBuffer&) = delete;
  KelMatTraceFileBuffer& operator=(const KelMatTraceFileBuffer&) = delete;

  // Closes any open file, then creates `path` or empties it, in binary.
  // False when it cannot be opened; the buffer stays closed then.
  bool Open(const char* path);
  bool IsOpen() const;
  // Writes what is buffered and closes the file; false when either failed.
  bool Close();

  // For a fatal-signal or exception handler, which may interrupt this buffer
  // in any state and must neither allocate nor lock: writes the buffered text,
  // a line feed if the file does not end with one, then `line`, with one
  // system call per piece. The buffered text counts as written afterwards, so
  // a process that survives its signal does not write it twice, and the line
  // feed that would end the open line later is dropped.
  void WriteOutFromHandler(const char* line, size_t length) noexcept;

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
  // True when `first` is a line feed that would end the line a handler has
  // ended already; clears that state in any case.
  bool DropsRepeatedLineEnd(char first) noexcept;

#if defined(_WIN32)
  void* file;  // the file's HANDLE, or null
#else
  int file;  // the file descriptor, or -1
#endif
  char lastByte;            // the last byte the file got from this buffer; '\n' at start
  bool lineEndedByHandler;  // a handler wrote the line feed of an open line
  char area[kAreaSize];
};

#endif
