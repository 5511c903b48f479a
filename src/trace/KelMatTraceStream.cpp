#include "KelMatTraceStream.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <typeinfo>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "platform/KelMatTraceFileBuffer.h"
#include "foundations/KelMatTraceDecimal.h"
#include "platform/KelMatTraceLock.h"

namespace {

// True when writing into the target's buffer ourselves has exactly the effect
// of the target's own write() and put(): their sentry would find the stream
// good, flush no tied stream before and nothing after (unitbuf), and no
// exception mask could turn a failure into a throw. In every other case the
// target's own functions do the work.
bool WritesDirectly(const std::ostream& target) {
  const std::ios& state = target;  // one step to the virtual base, not four
  return state.rdstate() == std::ios::goodbit && state.tie() == nullptr &&
         (state.flags() & std::ios::unitbuf) == 0 && state.exceptions() == std::ios::goodbit;
}

}  // namespace

KelMatTraceBuffer::KelMatTraceBuffer(KelMatTraceStream* ownerStream,
                                     std::ostream* targetStream) noexcept
    : owner(ownerStream),
      target(targetStream),
      atLineStart(true),
      statementDepth(0),
      classicLocale(getloc() == std::locale::classic()) {}

void KelMatTraceBuffer::imbue(const std::locale& locale) {
  classicLocale = locale == std::locale::classic();
}

KelMatTraceBuffer::~KelMatTraceBuffer() {
  if (target != nullptr && !atLineStart) {
    const KelMatTraceLock::Guard guard;
    // A destructor must not throw, even when the caller's target has its
    // exception mask set; the target keeps its own error state.
    try {
      target->put('\n');
      target->flush();
    } catch (...) {
    }
  }
  owner = nullptr;
  target = nullptr;
}

bool KelMatTraceBuffer::HasTarget() const { return target != nullptr; }

namespace {

// Runs `write` on the target's buffer (it returns how many characters the
// buffer took) the way the target's own write() and put() do with an empty
// exception mask: a short write or a throwing buffer leaves badbit set and
// nothing escapes, except a thread's forced unwinding. A buffer that throws
// counts as having taken nothing. A good stream has a buffer.
template <typename BufferWrite>
inline std::streamsize WriteToBuffer(std::ostream& out, std::streamsize count, BufferWrite write) {
  std::streamsize taken = 0;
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

// The trace file's buffer and the standard file and string buffers take a
// short run that fits their put area by copying it there (the file buffers
// write runs of 1024 bytes and more, or ones that fill their area, straight to
// the file). Doing that copy here spares two virtual calls per run; every
// other buffer gets its own sputn().
class PutArea : public std::streambuf {
 public:
  // The standard buffers' type descriptions are unique objects of the C++
  // runtime, so comparing addresses settles the usual case; comparing the
  // descriptions themselves costs a string comparison.
  static bool IsCopyable(const std::type_info& type) {
    if (&type == &typeid(KelMatTraceFileBuffer) || &type == &typeid(std::filebuf) ||
        &type == &typeid(std::stringbuf)) {
      return true;
    }
    return type == typeid(KelMatTraceFileBuffer) || type == typeid(std::filebuf) ||
           type == typeid(std::stringbuf);
  }

  static bool Copy(std::streambuf& sink, const char* text, std::streamsize count) {
    static const std::streamsize kFileChunk = 1024;
    if (count >= kFileChunk) return false;
    if (!IsCopyable(typeid(sink))) return false;
    char* const next = (sink.*&PutArea::pptr)();
    if (next == nullptr || (sink.*&PutArea::epptr)() - next <= count) return false;
    std::memcpy(next, text, static_cast<size_t>(count));
    (sink.*&PutArea::pbump)(static_cast<int>(count));
    return true;
  }
};

// Writes to a target known to take text directly; returns what it took.
std::streamsize WriteDirectly(std::ostream& target, const char* text, std::streamsize count) {
  return WriteToBuffer(target, count, [&](std::streambuf& sink) {
    return PutArea::Copy(sink, text, count) ? count : sink.sputn(text, count);
  });
}

// The effect of target.write() and target.put(): same bytes, same state bits,
// same flushing.
void Write(std::ostream& target, const char* text, std::streamsize count) {
  if (!WritesDirectly(target)) {
    target.write(text, count);
    return;
  }
  WriteDirectly(target, text, count);
}

// Puts one character into a target known to take text directly; returns 1
// when its buffer took it.
std::streamsize PutDirectly(std::ostream& target, char c) {
  return WriteToBuffer(target, 1, [c](std::streambuf& sink) -> std::streamsize {
    return std::streambuf::traits_type::eq_int_type(sink.sputc(c),
                                                    std::streambuf::traits_type::eof())
               ? 0
               : 1;
  });
}

void Put(std::ostream& target, char c) {
  if (!WritesDirectly(target)) {
    target.put(c);
    return;
  }
  PutDirectly(target, c);
}

}  // namespace

void KelMatTraceBuffer::WriteHeader() {
  // The header is built here, at the first character of a line, not when the
  // line was announced: its time stamp is the moment the line starts.
  char local[256];
  const int length = owner->FormatLineHeader(local, sizeof local);
  if (length >= 0) {
    PutHeader(local, length);
    return;
  }
  const KelUnicodeString header = owner->GetLineHeader();
  PutHeader(header.CastToCharPtr(), header.GetLengthInByte());
}

void KelMatTraceBuffer::PutHeader(const char* text, int length) {
  if (target == nullptr) return;
  if (statementDepth != 0) {
    statement.append(text, static_cast<size_t>(length));
    return;
  }
  Write(*target, text, length);
}

void KelMatTraceBuffer::PutCharacter(char c) {
  const bool isNewline = c == '\n';
  if (atLineStart && owner != nullptr && !isNewline) WriteHeader();
  // A line feed at a line start is dropped: empty lines never reach the target.
  if ((!atLineStart || !isNewline) && target != nullptr) {
    if (statementDepth != 0) {
      statement.push_back(c);
    } else {
      Put(*target, c);
    }
  }
  atLineStart = isNewline;
}

KelMatTraceBuffer::int_type KelMatTraceBuffer::overflow(int_type ch) {
  if (target == nullptr || traits_type::eq_int_type(ch, traits_type::eof())) return 0;
  // A statement being collected touches only this buffer.
  const KelMatTraceLock::Guard guard(statementDepth == 0);
  PutCharacter(traits_type::to_char_type(ch));
  return ch;
}

void KelMatTraceBuffer::BeginStatement() noexcept { ++statementDepth; }

void KelMatTraceBuffer::EndStatement() noexcept {
  if (statementDepth == 0 || --statementDepth != 0) return;
  if (target != nullptr && !statement.empty()) {
    const KelMatTraceLock::Guard guard;
    try {
      Write(*target, statement.data(), static_cast<std::streamsize>(statement.size()));
    } catch (...) {
      // As a destructor would: the target keeps its own error state.
    }
  }
  statement.clear();
}

template <bool kCollect>
inline void KelMatTraceBuffer::PutRun(const char* text, std::streamsize count) {
  const char* p = text;
  const char* const end = text + count;
  while (p < end && target != nullptr) {
    const bool direct = kCollect || WritesDirectly(*target);
    if (atLineStart && direct && *p != '\n') {
      // The line's first character: the header goes first, then the
      // character leads the run below, as if put on its own (a direct target
      // neither flushes nor fails differently for a run). The target is
      // asked again afterwards: writing the header may have failed it.
      if (owner != nullptr) WriteHeader();
      atLineStart = false;
      continue;
    }
    if (atLineStart || !direct) {
      PutCharacter(*p++);
      continue;
    }
    const void* newline = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char* const stop = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
    std::streamsize taken = stop - p;
    if (kCollect) {
      statement.append(p, static_cast<size_t>(taken));
    } else {
      taken = WriteDirectly(*target, p, taken);
    }
    if (taken == stop - p) {
      atLineStart = newline != nullptr;
      p = stop;
      continue;
    }
    // The character the buffer refused failed as its put() would have; the
    // rest meet a bad target one by one.
    atLineStart = p[taken] == '\n';
    p += taken + 1;
  }
}

std::streamsize KelMatTraceBuffer::xsputn(const char_type* text, std::streamsize count) {
  // Same bytes, state bits, flushes and header calls as one overflow() per
  // character. Only the middle of a line on a directly writable target goes
  // as one block; a line start, a tied, unit-buffered, failed or throwing
  // target take the per-character step, whose put() and write() flush and
  // fail exactly as single characters do. An unbound buffer leaves its line
  // state alone.
  if (target == nullptr) return count;
  if (statementDepth != 0) {
    // A statement being collected touches only this buffer.
    PutRun<true>(text, count);
    return count;
  }
  if (KelMatTraceLock::IsSingleThreaded()) {
    PutRun<false>(text, count);
  } else {
    const KelMatTraceLock::Guard guard;
    PutRun<false>(text, count);
  }
  return count;
}

KelMatTraceStream::KelMatTraceStream(std::ostream* targetStream)
    : std::basic_ostream<char>(nullptr), buffer(this, targetStream) {
  rdbuf(&buffer);
}

KelMatTraceStream::KelMatTraceStream(KelMatTraceStream&& other)
    : std::basic_ostream<char>(nullptr), buffer(this, other.buffer.target) {
  buffer.atLineStart = other.buffer.atLineStart;
  rdbuf(&buffer);
}

KelMatTraceStream& KelMatTraceStream::operator=(KelMatTraceStream&& other) {
  buffer.target = other.buffer.target;
  return *this;
}

KelMatTraceStream::~KelMatTraceStream() = default;

KelUnicodeString KelMatTraceStream::GetLineHeader() { return KelUnicodeString(); }

int KelMatTraceStream::FormatLineHeader(char*, int) { return -1; }

bool KelMatTraceStream::IsActive() const { return buffer.HasTarget(); }

// --- insertions ---------------------------------------------------------------
//
// The standard operators run a sentry (which flushes a tied stream and checks
// the state), write through the buffer, catch what the buffer throws, reset
// the width and, with unitbuf, sync the buffer. On a good, untied stream
// writing through its own buffer with no exception mask, only the writing and
// the width are left to do: this buffer's sync() does nothing, and the
// buffer's own write sets badbit as the operators would. Measured: about 480
// instructions less a line of workload a; Insertions.MatchTheStandardOperators
// proves the same bytes and the same stream state.

bool KelMatTraceStream::WritesPlainly() const noexcept {
  return rdbuf() == &buffer && good() && tie() == nullptr && exceptions() == std::ios::goodbit;
}

bool KelMatTraceStream::FormatsPlainly() const noexcept {
  const std::ios::fmtflags kept = std::ios::basefield | std::ios::showpos | std::ios::showbase;
  const std::ios::fmtflags base = flags() & kept;
  return WritesPlainly() && width() == 0 && buffer.classicLocale &&
         (base == std::ios::dec || base == std::ios::fmtflags{});
}

inline bool KelMatTraceBuffer::PutMidLine(const char* text, std::streamsize count) {
  // The case xsputn() ends in most often, taken without its loop: a run in
  // the middle of a line, with no line feed or one at its very end, copied
  // into a standard buffer's put area. Anything else says no before it has
  // changed anything.
  // With other threads, the caller holds the lock.
  if (atLineStart || statementDepth != 0 || target == nullptr || !WritesDirectly(*target)) {
    return false;
  }
  const void* newline = std::memchr(text, '\n', static_cast<size_t>(count));
  if (newline != nullptr && newline != text + count - 1) return false;
  if (!PutArea::Copy(*target->rdbuf(), text, count)) return false;
  atLineStart = newline != nullptr;
  return true;
}

bool KelMatTraceBuffer::PutMidLineLocked(const char* text, std::streamsize count) {
  const KelMatTraceLock::Guard guard(target != nullptr);
  return PutMidLine(text, count);
}

void KelMatTraceStream::PutPlainly(const char* text, std::streamsize count) {
  const bool done = KelMatTraceLock::IsSingleThreaded() ? buffer.PutMidLine(text, count)
                                                        : buffer.PutMidLineLocked(text, count);
  if (done) return;
  WriteToBuffer(*this, count, [&](std::streambuf& sink) { return sink.sputn(text, count); });
}

template <typename Value>
void KelMatTraceStream::InsertStandard(const Value& value) {
  static_cast<std::ostream&>(*this) << value;
}

template <typename Integer>
void KelMatTraceStream::InsertInteger(Integer value) {
  if (!FormatsPlainly()) {
    InsertStandard(value);
    return;
  }
  char text[KelMatTraceDecimal::kMaxLength];
  PutPlainly(text, KelMatTraceDecimal::Write(text, value) - text);
}

void KelMatTraceStream::InsertValue(bool value) {
  if ((flags() & std::ios::boolalpha) != 0 || !FormatsPlainly()) {
    InsertStandard(value);
    return;
  }
  PutPlainly(value ? "1" : "0", 1);
}
void KelMatTraceStream::InsertValue(short value) { InsertInteger(value); }
void KelMatTraceStream::InsertValue(unsigned short value) { InsertInteger(value); }
void KelMatTraceStream::InsertValue(int value) { InsertInteger(value); }
void KelMatTraceStream::InsertValue(unsigned int value) { InsertInteger(value); }
void KelMatTraceStream::InsertValue(long value) { InsertInteger(value); }
void KelMatTraceStream::InsertValue(unsigned long value) { InsertInteger(value); }
void KelMatTraceStream::InsertValue(long long value) { InsertInteger(value); }
void KelMatTraceStream::InsertValue(unsigned long long value) { InsertInteger(value); }
void KelMatTraceStream::InsertValue(float value) { InsertStandard(value); }
void KelMatTraceStream::InsertValue(double value) { InsertStandard(value); }
void KelMatTraceStream::InsertValue(long double value) { InsertStandard(value); }

void KelMatTraceStream::InsertValue(char value) {
  if (!WritesPlainly() || width() != 0) {
    InsertStandard(value);
    return;
  }
  PutPlainly(&value, 1);
}
void KelMatTraceStream::InsertValue(signed char value) { InsertStandard(value); }
void KelMatTraceStream::InsertValue(unsigned char value) { InsertStandard(value); }

void KelMatTraceStream::InsertValue(const char* value) {
  if (value == nullptr || !WritesPlainly() || width() != 0) {
    InsertStandard(value);
    return;
  }
  PutPlainly(value, static_cast<std::streamsize>(std::strlen(value)));
}

void KelMatTraceStream::InsertValue(const std::string& value) {
  InsertValue(std::string_view(value));
}

void KelMatTraceStream::InsertValue(std::string_view value) {
  if (!WritesPlainly() || width() != 0) {
    InsertStandard(value);
    return;
  }
  PutPlainly(value.data(), static_cast<std::streamsize>(value.size()));
}

void KelMatTraceStream::InsertEndLine() {
  if (!WritesPlainly()) {
    std::endl(static_cast<std::ostream&>(*this));
    return;
  }
  // put('\n') then flush(). The flush only syncs this buffer, which does
  // nothing; but when the put failed, the flush still meets a bad stream and
  // does what it does with one.
  PutDirectly(*this, '\n');
  if (!good()) flush();
}

void KelMatTraceStream::InsertFlush() {
  if (!WritesPlainly()) flush();
}
