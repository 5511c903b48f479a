#include "KelMatTraceStream.h"

#include <cstring>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace {

// True when writing into the target's buffer ourselves has exactly the effect
// of the target's own write() and put(): their sentry would find the stream
// good, flush no tied stream before and nothing after (unitbuf), and no
// exception mask could turn a failure into a throw. In every other case the
// target's own functions do the work.
bool WritesDirectly(const std::ostream& target) {
  return target.rdstate() == std::ios::goodbit && target.tie() == nullptr &&
         (target.flags() & std::ios::unitbuf) == 0 &&
         target.exceptions() == std::ios::goodbit;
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

// Runs `write` on the target's buffer (true when the buffer took everything)
// the way the target's own write() and put() do with an empty exception mask:
// a short write or a throwing buffer leaves badbit set and nothing escapes,
// except a thread's forced unwinding. A good stream has a buffer.
template <typename BufferWrite>
void WriteToBuffer(std::ostream& out, BufferWrite write) {
  try {
    if (!write(*out.rdbuf())) out.setstate(std::ios::badbit);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    out.setstate(std::ios::badbit);
    throw;
#endif
  } catch (...) {
    out.setstate(std::ios::badbit);
  }
}

}  // namespace

void KelMatTraceBuffer::Write(const char* text, std::streamsize count) {
  if (!WritesDirectly(*target)) {
    target->write(text, count);
    return;
  }
  WriteToBuffer(*target, [&](std::streambuf& sink) { return sink.sputn(text, count) == count; });
}

void KelMatTraceBuffer::Put(char c) {
  if (!WritesDirectly(*target)) {
    target->put(c);
    return;
  }
  WriteToBuffer(*target, [c](std::streambuf& sink) {
    return !traits_type::eq_int_type(sink.sputc(c), traits_type::eof());
  });
}

void KelMatTraceBuffer::WriteHeader() {
  // The header is built here, at the first character of a line, not when the
  // line was announced: its time stamp is the moment the line starts.
  const KelUnicodeString header = owner->GetLineHeader();
  if (target != nullptr) Write(header.CastToCharPtr(), header.GetLengthInByte());
}

KelMatTraceBuffer::int_type KelMatTraceBuffer::overflow(int_type ch) {
  if (target == nullptr || traits_type::eq_int_type(ch, traits_type::eof())) return 0;
  const char c = traits_type::to_char_type(ch);
  const bool isNewline = c == '\n';
  if (atLineStart && owner != nullptr && !isNewline) WriteHeader();
  // A line feed at a line start is dropped: empty lines never reach the target.
  if ((!atLineStart || !isNewline) && target != nullptr) Put(c);
  atLineStart = isNewline;
  return ch;
}

std::streamsize KelMatTraceBuffer::xsputn(const char_type* text, std::streamsize count) {
  // Same bytes and the same state as one overflow() per character: headers at
  // the same places, built at the same moments, and an unbound buffer leaves
  // its line state alone.
  const char* p = text;
  const char* const end = text + count;
  while (p < end && target != nullptr) {
    if (atLineStart) {
      while (p < end && *p == '\n') ++p;
      if (p == end) break;
      if (owner != nullptr) WriteHeader();
      if (target == nullptr) break;
    }
    const void* newline = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char* stop = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
    Write(p, stop - p);
    atLineStart = newline != nullptr;
    p = stop;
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
