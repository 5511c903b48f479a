#include "KelMatTraceStream.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <typeinfo>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "config/KelMatTraceFileBuffer.h"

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
    : owner(ownerStream), target(targetStream), atLineStart(true) {}

KelMatTraceBuffer::~KelMatTraceBuffer() {
  if (target != nullptr && !atLineStart) {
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
  static bool Copy(std::streambuf& sink, const char* text, std::streamsize count) {
    static const std::streamsize kFileChunk = 1024;
    if (count >= kFileChunk) return false;
    const std::type_info& type = typeid(sink);
    if (type != typeid(KelMatTraceFileBuffer) && type != typeid(std::filebuf) &&
        type != typeid(std::stringbuf)) {
      return false;
    }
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

void Put(std::ostream& target, char c) {
  if (!WritesDirectly(target)) {
    target.put(c);
    return;
  }
  WriteToBuffer(target, 1, [c](std::streambuf& sink) -> std::streamsize {
    return std::streambuf::traits_type::eq_int_type(sink.sputc(c),
                                                    std::streambuf::traits_type::eof())
               ? 0
               : 1;
  });
}

}  // namespace

void KelMatTraceBuffer::WriteHeader() {
  // The header is built here, at the first character of a line, not when the
  // line was announced: its time stamp is the moment the line starts.
  const KelUnicodeString header = owner->GetLineHeader();
  if (target != nullptr) Write(*target, header.CastToCharPtr(), header.GetLengthInByte());
}

void KelMatTraceBuffer::PutCharacter(char c) {
  const bool isNewline = c == '\n';
  if (atLineStart && owner != nullptr && !isNewline) WriteHeader();
  // A line feed at a line start is dropped: empty lines never reach the target.
  if ((!atLineStart || !isNewline) && target != nullptr) Put(*target, c);
  atLineStart = isNewline;
}

KelMatTraceBuffer::int_type KelMatTraceBuffer::overflow(int_type ch) {
  if (target == nullptr || traits_type::eq_int_type(ch, traits_type::eof())) return 0;
  PutCharacter(traits_type::to_char_type(ch));
  return ch;
}

std::streamsize KelMatTraceBuffer::xsputn(const char_type* text, std::streamsize count) {
  // Same bytes, state bits, flushes and header calls as one overflow() per
  // character. Only the middle of a line on a directly writable target goes
  // as one block; a line start, a tied, unit-buffered, failed or throwing
  // target take the per-character step, whose put() and write() flush and
  // fail exactly as single characters do. An unbound buffer leaves its line
  // state alone.
  const char* p = text;
  const char* const end = text + count;
  while (p < end && target != nullptr) {
    if (atLineStart || !WritesDirectly(*target)) {
      PutCharacter(*p++);
      continue;
    }
    const void* newline = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char* const stop = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
    const std::streamsize taken = WriteDirectly(*target, p, stop - p);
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

bool KelMatTraceStream::IsActive() const { return buffer.HasTarget(); }
