#ifndef KelMatTraceStream_h
#define KelMatTraceStream_h

#include <ostream>
#include <streambuf>
#include <string>

#include "KelMatLoggerExport.h"
#include "KelUnicodeString.h"

// The line-header stream: a standard output stream that stores nothing and
// writes every character at once to a target stream, inserting its owner's
// header text at the start of each line.

class KelMatTraceStream;

// Both classes below are exported while deriving from the standard library's
// stream classes, which the DLL does not export itself. MSVC warns about that
// (C4275); the bases come from the one C++ runtime every module of the
// process shares, so the warning does not apply here.
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4275)
#endif

// KelMatTraceBuffer
//
// The stream buffer behind every KelMatTraceStream. It has no put area, so
// each character reaches it the moment it is written. Callers never use it
// directly; it is declared here because each stream holds one by value.
class KELMAT_LOGGER_API KelMatTraceBuffer : public std::streambuf {
 public:
  KelMatTraceBuffer(KelMatTraceStream* owner, std::ostream* target) noexcept;

  // Ends an open line on the target with a line feed and flushes the target.
  // Nothing escapes: a target that throws is left as it is.
  ~KelMatTraceBuffer() override;

  KelMatTraceBuffer(const KelMatTraceBuffer&) = delete;
  KelMatTraceBuffer& operator=(const KelMatTraceBuffer&) = delete;

  // True when bound to a target; an unbound buffer swallows everything.
  virtual bool HasTarget() const;

  // Collects what is written from now on, headers included (built at the
  // moments they would be), instead of handing it to the target; the
  // outermost EndStatement() writes it all in one piece. Nests.
  void BeginStatement() noexcept;
  void EndStatement() noexcept;

 protected:
  int_type overflow(int_type ch) override;
  // Writes a run of characters with the same result as one overflow() per
  // character, but with one block write per piece of a line.
  std::streamsize xsputn(const char_type* text, std::streamsize count) override;

 private:
  friend class KelMatTraceStream;

  void WriteHeader();
  // overflow()'s work for one character on a bound buffer.
  void PutCharacter(char c);
  // xsputn()'s work on a bound buffer, handing the text to the target or,
  // with kCollect, to the statement being collected.
  template <bool kCollect>
  void PutRun(const char* text, std::streamsize count);

  KelMatTraceStream* owner;  // not owned: supplies the line header
  std::ostream* target;      // not owned: where characters go; null = inactive
  bool atLineStart;          // the next character begins a line
  int statementDepth;        // open BeginStatement() calls
  std::string statement;     // what the open statement wrote so far
};

// KelMatTraceStream
//
// The base of every trace stream. Write to it with the ordinary stream
// operators. The header (empty here) is requested when the first character of
// a line that is not a line feed arrives, so empty lines never reach the
// target. Neither a line feed, nor std::endl, nor flush() flushes the target:
// only destroying the stream does, after ending an open line.
//
// Threads: streams of different threads may share a target. What one
// insertion writes (one << of a text, a number or a string, with the header
// when it starts a line) reaches the target in one piece; the lines of
// statements made of several insertions may interleave at insertion
// boundaries. One stream object must not be used by two threads at once.
class KELMAT_LOGGER_API KelMatTraceStream : public std::basic_ostream<char> {
 public:
  // A stream over `target`, which it does not own; null gives an inactive
  // stream that swallows its text and never fails.
  KelMatTraceStream(std::ostream* target = nullptr);  // NOLINT: converting, as declared by the host

  // KelMatTraceStream(KelMatTraceStream&&)
  //
  // A new stream on `other`'s target, continuing `other`'s open line. The
  // stream state and format flags start fresh; `other` keeps its target and
  // state, so both end the open line when destroyed.
  KelMatTraceStream(KelMatTraceStream&& other);

  // KelMatTraceStream::operator=(KelMatTraceStream&&)
  //
  // Re-binds: takes `other`'s target and nothing else. A line open on the old
  // target is not ended there; the next character continues it on the new
  // target without a header. `other` is unchanged.
  KelMatTraceStream& operator=(KelMatTraceStream&& other);

  ~KelMatTraceStream() override;

  KelMatTraceStream(const KelMatTraceStream&) = delete;
  KelMatTraceStream& operator=(const KelMatTraceStream&) = delete;

  // The text inserted at the start of each line; empty here.
  virtual KelUnicodeString GetLineHeader();

  // Whether the stream is bound to a target.
  virtual bool IsActive() const;

  // KelMatTraceStream::BeginStatement() / EndStatement()
  //
  // Used by KELMAT_TRACE: between the two calls, the stream's text (with its
  // headers, built at the moment each line starts) is collected, and the
  // outermost EndStatement() writes it to the target in one piece, so other
  // threads' text cannot come between. Pairs nest. Nothing is locked in
  // between. Text written to other streams meanwhile, even by this thread,
  // reaches their targets first.
  void BeginStatement() noexcept { buffer.BeginStatement(); }
  void EndStatement() noexcept { buffer.EndStatement(); }

 protected:
  // Re-binds to `target` with the same effect as move-assigning a stream
  // built over it, without building one.
  void BindTarget(std::ostream* newTarget) noexcept { buffer.target = newTarget; }

 private:
  KelMatTraceBuffer buffer;
};

#if defined(_MSC_VER)
#pragma warning(pop)
#endif

#endif
