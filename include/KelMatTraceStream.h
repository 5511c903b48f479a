#ifndef KelMatTraceStream_h
#define KelMatTraceStream_h

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>

#include "KelMatLoggerExport.h"
#include "KelUnicodeString.h"

// The line-header stream: a standard output stream that inserts its owner's
// header text at the start of each line, writing to a target stream.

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
// directly; it is declared here because each stream holds one by value. How
// text is handed to the target lives in the library, behind `detail`.
//
// In a process with one thread, text goes to the target as it is written.
// Once a second thread exists, the buffer collects its open line and hands it
// to the target in one piece when the line ends, so that lines of different
// threads never interleave.
class KELMAT_LOGGER_API KelMatTraceBuffer : public std::streambuf {
 public:
  KelMatTraceBuffer(KelMatTraceStream* owner, std::ostream* target);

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

  // The longest line collected before it goes to the target in pieces.
  static constexpr size_t kLongestLine = 64 * 1024;

 protected:
  int_type overflow(int_type ch) override;
  // Writes a run of characters with the same result as one overflow() per
  // character, but with one block write per piece of a line.
  std::streamsize xsputn(const char_type* text, std::streamsize count) override;

 private:
  friend class KelMatTraceStream;
  friend struct KelMatTraceKeptHeader;  // kept in the detail
  struct Detail;

  bool Collects() const noexcept;
  bool Drops() const noexcept;
  // A handler wrote the open line out and ended it: the next character
  // starts a new line.
  void Follow() noexcept;
  void Retarget(std::ostream* newTarget) noexcept;
  void HandOverCollected();
  // Writes the trace file's ended lines out when a line that asked has ended.
  void WriteOutIfAsked() noexcept;

  template <bool kCollect>
  void WriteHeader();
  template <bool kCollect>
  void PutText(const char* text, std::streamsize count);
  template <bool kCollect>
  void PutCharacter(char c);
  template <bool kCollect>
  void PutRun(const char* text, std::streamsize count);
  // `lineFeedLast`: 1 when the text's last byte is a line feed and none
  // before it is, 0 when it has none, kFindLineFeed to look.
  static constexpr int kFindLineFeed = -1;
  bool PutFast(const char* text, std::streamsize count, int lineFeedLast = kFindLineFeed);
  bool PutLineStart(const char* text, std::streamsize count, bool ended);
  bool PutLineStartOnStream(const char* text, std::streamsize count, bool ended);
  bool PutCollected(const char* text, std::streamsize count, bool ended);
  template <typename Make>
  bool MakeMidLine(size_t longest, const Make& make);

  KelMatTraceStream* owner;  // not owned: supplies the line header
  std::ostream* target;      // not owned: where characters go; null = inactive
  bool atLineStart;          // the next character begins a line
  Detail* detail;            // owned: the line on its way, and the stream's own state
};

// KelMatTraceStream
//
// The base of every trace stream. Write to it with the ordinary stream
// operators. The header (empty here) is requested when the first character of
// a line that is not a line feed arrives, so empty lines never reach the
// target. Neither a line feed, nor std::endl, nor flush() flushes the target:
// only destroying the stream does, after ending an open line.
//
// Threads: streams of different threads may share a target. Each line (its
// header, its text and its line feed) reaches the target in one piece, in
// whatever form it was written; a line longer than
// KelMatTraceBuffer::kLongestLine goes in pieces. With threads, a line reaches
// the target when it ends, not character by character. One stream object
// must not be used by two threads at once.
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

 protected:
  // KelMatTraceStream::FormatLineHeader()
  //
  // Writes the header of the line that starts now into `room` (`capacity`
  // bytes) with the same effect as GetLineHeader(), and returns its length;
  // or returns -1, having done nothing, and the buffer asks GetLineHeader().
  // Spares building a string per header. Here always -1.
  virtual int FormatLineHeader(char* room, int capacity);

  // KelMatTraceStream::WriteOutAtLineEnd()
  //
  // Called while the header of the line that starts now is built: when the
  // target is the trace file, the line is written out to the file as soon
  // as it ends, with the ended lines before it.
  void WriteOutAtLineEnd() noexcept;

 public:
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

  // KelMatTraceStream::SkipsFormatting()
  //
  // True when an insertion can be skipped whole: the stream is unbound, good,
  // tied to nothing and still writes through its own buffer, so the standard
  // operators would only format text that is dropped and reset the width.
  bool SkipsFormatting() const noexcept {
    return buffer.target == nullptr && rdbuf() == &buffer && good() && tie() == nullptr;
  }

  // KelMatTraceStream::InsertValue()
  //
  // One insertion of a standard value type, with exactly the effect of the
  // standard operator on this stream: the same bytes, state bits, width and
  // exceptions. Integers, characters and strings that need no padding, no
  // base other than ten and no sign are written without the locale's
  // formatting when the locale is the classic one. Used by the operators
  // below; call those.
  void InsertValue(bool value);
  void InsertValue(short value);
  void InsertValue(unsigned short value);
  void InsertValue(int value);
  void InsertValue(unsigned int value);
  void InsertValue(long value);
  void InsertValue(unsigned long value);
  void InsertValue(long long value);
  void InsertValue(unsigned long long value);
  void InsertValue(float value);
  void InsertValue(double value);
  void InsertValue(long double value);
  void InsertValue(char value);
  void InsertValue(signed char value);
  void InsertValue(unsigned char value);
  void InsertValue(const char* value);
  void InsertValue(const std::string& value);
  void InsertValue(std::string_view value);

  // KelMatTraceStream::InsertText()
  //
  // InsertValue(text) for a text of `length` bytes, 1 or more, that ends
  // there (text[length] is its null) and whose line feed, if any, is its
  // last byte (`lineFeedLast`): what the compiler knows of a literal, so
  // that nothing measures or searches it again. Used by the operators below.
  void InsertText(const char* text, std::size_t length, bool lineFeedLast);

  // std::endl and std::flush, with the effect they have on this stream.
  void InsertEndLine();
  void InsertFlush();

 protected:
  // Re-binds to `target` with the same effect as move-assigning a stream
  // built over it, without building one.
  void BindTarget(std::ostream* newTarget) noexcept {
    if (newTarget != buffer.target) buffer.Retarget(newTarget);
  }
  // Whether a target is bound, asked without the virtual IsActive().
  bool HasTarget() const noexcept { return buffer.target != nullptr; }

 private:
  friend class KelMatTraceBuffer;       // asks FormatLineHeader()
  friend struct KelMatTraceKeptHeader;  // kept in the buffer

  // Whether an active insertion may go straight to the buffer: the checks
  // the standard operators make before and after they write would find
  // nothing to do.
  bool WritesPlainly() const noexcept;
  bool FormatsPlainly() const noexcept;
  // The stream's locale, not its buffer's, decides how numbers look. It is
  // asked once, at the first number written plainly; from then on the stream
  // tells of every change (imbue(), copyfmt()), so no number asks again.
  bool WatchLocale() noexcept;
  static void FollowLocale(std::ios_base::event event, std::ios_base& stream, int);
  // Hands `count` bytes of one insertion to the buffer, as the standard
  // operators do (a failure or exception of the target sets badbit).
  void PutPlainly(const char* text, std::streamsize count,
                  int lineFeedLast = KelMatTraceBuffer::kFindLineFeed);
  template <typename Integer>
  void PutDecimal(Integer value);
  template <typename Integer>
  void InsertInteger(Integer value);
  // InsertInteger() when the format is not plain, or the locale not asked yet.
  template <typename Integer>
  void InsertIntegerOtherwise(Integer value);
  template <typename Value>
  void InsertStandard(const Value& value);
  // A text insertion: `value` through the standard operator unless the
  // stream writes plainly, else its `length` bytes at `text`.
  template <typename Value>
  void InsertRun(const Value& value, const char* text, std::size_t length, int lineFeedLast);

  KelMatTraceBuffer buffer;
};

namespace KelMatTraceInsertion {

// The value types InsertValue() takes; arrays of char and char pointers are
// texts.
template <typename T, typename Decayed = std::decay_t<T>>
constexpr bool kTakes =
    std::is_same_v<Decayed, bool> || std::is_same_v<Decayed, short> ||
    std::is_same_v<Decayed, unsigned short> || std::is_same_v<Decayed, int> ||
    std::is_same_v<Decayed, unsigned int> || std::is_same_v<Decayed, long> ||
    std::is_same_v<Decayed, unsigned long> || std::is_same_v<Decayed, long long> ||
    std::is_same_v<Decayed, unsigned long long> || std::is_same_v<Decayed, float> ||
    std::is_same_v<Decayed, double> || std::is_same_v<Decayed, long double> ||
    std::is_same_v<Decayed, char> || std::is_same_v<Decayed, signed char> ||
    std::is_same_v<Decayed, unsigned char> || std::is_same_v<Decayed, const char*> ||
    std::is_same_v<Decayed, char*> || std::is_same_v<Decayed, std::string> ||
    std::is_same_v<Decayed, std::string_view>;

template <typename Stream>
constexpr bool kIsTraceStream = std::is_base_of_v<KelMatTraceStream, Stream>;

}  // namespace KelMatTraceInsertion

// operator<<(trace stream, value)
//
// The standard insertions of values and of std::endl and std::flush, chosen
// over the standard operators for every trace stream. They give the same
// output and leave the stream in the same state, but a switched-off stream
// skips the formatting, and they return the stream as its own type, so that
// an insertion meant for a KelMatTrace (an object dump) can follow text:
//   trace.Log(__FILE__, __LINE__) << "applied " << KelMatDumpWrapper<KelIAlias>(alias);
// Other types, and manipulators such as std::setw, keep their standard
// operators.
template <
    typename Stream, typename T,
    std::enable_if_t<
        KelMatTraceInsertion::kIsTraceStream<Stream> && KelMatTraceInsertion::kTakes<T>, int> = 0>
inline Stream& operator<<(Stream& stream, const T& value) {
  if (stream.SkipsFormatting()) {
    if constexpr (std::is_pointer_v<T>) {
      // The standard operator sets badbit for a null text.
      if (value == nullptr) {
        stream.InsertValue(static_cast<const char*>(value));
        return stream;
      }
    }
    // Stored only when set: with nothing stored, the tests of the
    // following insertions are those of this one, made once.
    if (stream.width() != 0) stream.width(0);
    return stream;
  }
  if constexpr (std::is_pointer_v<std::decay_t<T>> || std::is_array_v<T>) {
    const char* const text = value;
#if defined(__GNUC__)
    // A text whose length the optimizer knows here (a literal) is measured
    // and searched for line feeds at compile time; any other is at run time.
    if (__builtin_constant_p(__builtin_strlen(text))) {
      const std::size_t length = __builtin_strlen(text);
      const void* const lineFeed = __builtin_memchr(text, '\n', length);
      if (length != 0 && (lineFeed == nullptr || lineFeed == text + length - 1)) {
        stream.InsertText(text, length, lineFeed != nullptr);
        return stream;
      }
    }
#endif
    stream.InsertValue(text);
  } else {
    stream.InsertValue(value);
  }
  return stream;
}

template <typename Stream, std::enable_if_t<KelMatTraceInsertion::kIsTraceStream<Stream>, int> = 0>
inline Stream& operator<<(Stream& stream, std::ostream& (*manipulator)(std::ostream&)) {
  using Manipulator = std::ostream& (*)(std::ostream&);
  const bool lineEnd = manipulator == static_cast<Manipulator>(std::endl);
  // Neither writes anything, nor can fail, on a switched-off stream.
  if ((lineEnd || manipulator == static_cast<Manipulator>(std::flush)) &&
      stream.SkipsFormatting()) {
    return stream;
  }
  if (lineEnd) {
    stream.InsertEndLine();
  } else if (manipulator == static_cast<Manipulator>(std::flush)) {
    stream.InsertFlush();
  } else {
    manipulator(stream);
  }
  return stream;
}

// Flag manipulators (std::hex, std::boolalpha...) keep the stream's own type.
template <typename Stream, std::enable_if_t<KelMatTraceInsertion::kIsTraceStream<Stream>, int> = 0>
inline Stream& operator<<(Stream& stream, std::ios_base& (*manipulator)(std::ios_base&)) {
  manipulator(stream);
  return stream;
}

#if defined(_MSC_VER)
#pragma warning(pop)
#endif

#endif
