#include "KelMatTraceStream.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <typeinfo>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "foundations/KelMatTraceDecimal.h"
#include "platform/KelMatTraceFileBuffer.h"
#include "platform/KelMatTraceLock.h"
#include "platform/KelMatTraceOpenLines.h"

#if defined(_MSC_VER)
#define KELMAT_OUT_OF_LINE __declspec(noinline)
#elif defined(__GNUC__)
#define KELMAT_OUT_OF_LINE __attribute__((noinline))
#else
#define KELMAT_OUT_OF_LINE
#endif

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

// KelMatTraceBuffer::writeOut: the open line asked to be written out as it
// ends, or a line that asked has ended and is not written out yet.
constexpr unsigned char kOpenLineOut = 1;
constexpr unsigned char kEndedLineOut = 2;

// Whether the trace file's ended lines are to be written out now for the
// lines that asked, after text reached it; an open line that asked keeps
// asking until it ends.
bool TakeWriteOut(unsigned char& writeOut, bool atLineStart) noexcept {
  if (writeOut == 0) return false;
  const bool now = (writeOut & kEndedLineOut) != 0 || atLineStart;
  if (now) writeOut = atLineStart ? 0 : writeOut & kOpenLineOut;
  return now;
}

}  // namespace

namespace {

// The trace file's buffer when `target` is the router's stream over it.
KelMatTraceFileBuffer* FileOf(std::ostream* target) {
  if (target == nullptr || typeid(*target) != typeid(KelMatTraceFileStream)) return nullptr;
  return &static_cast<KelMatTraceFileStream*>(target)->File();
}

}  // namespace

KelMatTraceBuffer::KelMatTraceBuffer(KelMatTraceStream* ownerStream,
                                     std::ostream* targetStream) noexcept
    : owner(ownerStream),
      target(targetStream),
      targetFile(FileOf(targetStream)),
      lineFile(nullptr),
      lineGeneration(0),
      atLineStart(true),
      statementDepth(0),
      classicLocale(false),
      watchingLocale(false),
      writeOut(0),
      openSlot(-1),
      endedLength(0),
      seenData(nullptr),
      seenLength(0) {}

KelMatTraceBuffer::~KelMatTraceBuffer() {
  FollowFile();
  if (target != nullptr && (!atLineStart || !pending.empty())) {
    const KelMatTraceLock::Guard guard;
    // A destructor must not throw, even when the caller's target has its
    // exception mask set; the target keeps its own error state.
    try {
      if (!atLineStart && !Drops()) pending.push_back('\n');
      WriteCollected(pending.size());
      target->flush();
    } catch (...) {
    }
  }
  ForgetCollected(pending.size());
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

template <bool kCollect>
void KelMatTraceBuffer::WriteHeader() {
  // The line starts here: it belongs to the trace file open now, if any.
  lineFile = targetFile;
  lineGeneration = targetFile != nullptr ? targetFile->Generation() : 0;
  if (writeOut != 0) writeOut = kEndedLineOut;  // the line that asked is over
  if (owner == nullptr) return;
  // The header is built here, at the first character of a line, not when the
  // line was announced: its time stamp is the moment the line starts.
  char local[256];
  const int length = owner->FormatLineHeader(local, sizeof local);
  if (length >= 0) {
    PutHeader<kCollect>(local, length);
    return;
  }
  const KelUnicodeString header = owner->GetLineHeader();
  PutHeader<kCollect>(header.CastToCharPtr(), header.GetLengthInByte());
}

template <bool kCollect>
void KelMatTraceBuffer::PutHeader(const char* text, int length) {
  if (target == nullptr) return;
  if (kCollect) {
    pending.append(text, static_cast<size_t>(length));
    return;
  }
  Write(*target, text, length);
}

bool KelMatTraceBuffer::Collects() const noexcept {
#if defined(KELMAT_HAVE_SINGLE_THREADED)
  return statementDepth != 0 || !pending.empty() || !KelMatTraceLock::IsSingleThreaded();
#else
  // Without a way to tell a process with one thread, the text goes to the
  // target as it is written, one insertion at a time under the lock.
  return statementDepth != 0 || !pending.empty();
#endif
}

bool KelMatTraceBuffer::Drops() const noexcept {
  return target == nullptr || (targetFile != nullptr && targetFile->IsMuted());
}

void KelMatTraceBuffer::FollowFile() noexcept {
  if (atLineStart || targetFile == nullptr) return;
  if (lineFile == targetFile && lineGeneration == targetFile->Generation()) return;
  // The line was started elsewhere, or in a file the router has closed since:
  // continuing it here would leave a line without a header in this file.
  // Its collected text belonged to that file.
  atLineStart = true;
  ForgetCollected(pending.size());
}

void KelMatTraceBuffer::Retarget(std::ostream* newTarget) noexcept {
  if (!pending.empty() && statementDepth == 0) {
    // What was written before the switch belongs to the old target, as it
    // would have reached it already in a process with one thread.
    try {
      WriteCollected(pending.size());
    } catch (...) {
    }
  }
  target = newTarget;
  targetFile = FileOf(newTarget);
}

void KelMatTraceBuffer::NoteCollected() noexcept {
  // Only a line bound for the trace file is the crash handler's to write: one
  // open on a stream of the application's own does not belong there.
  if (targetFile == nullptr) {
    seenLength = 0;
    return;
  }
  if (openSlot < 0 && !pending.empty())
    openSlot = KelMatTraceOpenLines::Claim(&seenData, &seenLength);
  // The handler of this thread's fatal signal sees one of the two states.
  seenLength = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  seenData = pending.data();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  seenLength = pending.size();
}

void KelMatTraceBuffer::ForgetCollected(size_t length) noexcept {
  seenLength = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending.erase(0, length);
  endedLength = endedLength > length ? endedLength - length : 0;
  if (pending.empty()) {
    KelMatTraceOpenLines::Release(openSlot);
    openSlot = -1;
    seenData = nullptr;
  } else {
    NoteCollected();
  }
}

void KelMatTraceBuffer::WriteCollected(size_t length) {
  if (length == 0) return;
  const KelMatTraceLock::Guard guard;
  if (!Drops()) {
    try {
      const auto count = static_cast<std::streamsize>(length);
      if (targetFile != nullptr && WritesDirectly(*target)) {
        // The record this thread's crash handler reads is emptied by the file
        // the moment the line is in it: a signal taken between the two,
        // which the file's write may hold until it is done, would otherwise
        // write the line twice. What follows the ended lines, if anything,
        // is recorded again below.
        WriteToBuffer(*target, count, [&](std::streambuf&) {
          return targetFile->PutRecorded(pending.data(), count, &seenLength);
        });
      } else {
        Write(*target, pending.data(), count);
      }
    } catch (...) {
      ForgetCollected(length);
      throw;
    }
    if (targetFile != nullptr &&
        (TakeWriteOut(writeOut, atLineStart) || targetFile->WritesEachLine())) {
      targetFile->WriteOutEndedLines();
    }
  }
  ForgetCollected(length);
}

void KelMatTraceBuffer::HandOverCollected() {
  if (statementDepth != 0) {
    NoteCollected();
    return;
  }
  // With one thread, nothing waits: what a statement collected goes at once.
  size_t length = KelMatTraceLock::IsSingleThreaded() ? pending.size() : endedLength;
  if (pending.size() >= kLongestLine) length = pending.size();
  if (length != 0) WriteCollected(length);
  if (!pending.empty()) NoteCollected();
}

template <bool kCollect>
inline void KelMatTraceBuffer::PutCharacter(char c) {
  const bool isNewline = c == '\n';
  if (atLineStart && !isNewline) {
    WriteHeader<kCollect>();
  }
  // A line feed at a line start is dropped: empty lines never reach the target.
  if ((!atLineStart || !isNewline) && target != nullptr) {
    if (kCollect) {
      pending.push_back(c);
      if (isNewline) endedLength = pending.size();
    } else {
      Put(*target, c);
    }
  }
  atLineStart = isNewline;
}

KelMatTraceBuffer::int_type KelMatTraceBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof()) || Drops()) return 0;
  FollowFile();
  const char c = traits_type::to_char_type(ch);
  if (Collects()) {
    PutCharacter<true>(c);
    HandOverCollected();
    return ch;
  }
  const KelMatTraceLock::Guard guard;  // only where threads are not collected
  PutCharacter<false>(c);
  if (targetFile != nullptr && atLineStart &&
      (TakeWriteOut(writeOut, atLineStart) || targetFile->WritesEachLine())) {
    targetFile->WriteOutEndedLines();
  }
  return ch;
}

void KelMatTraceBuffer::BeginStatement() noexcept { ++statementDepth; }

void KelMatTraceBuffer::EndStatement() noexcept {
  if (statementDepth == 0 || --statementDepth != 0) return;
  try {
    HandOverCollected();
  } catch (...) {
    // As a destructor would: the target keeps its own error state.
  }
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
      WriteHeader<kCollect>();
      atLineStart = false;
      continue;
    }
    if (atLineStart || !direct) {
      PutCharacter<kCollect>(*p++);
      continue;
    }
    const void* newline = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char* const stop = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
    std::streamsize taken = stop - p;
    if (kCollect) {
      pending.append(p, static_cast<size_t>(taken));
      if (newline != nullptr) endedLength = pending.size();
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
  // state alone, and so does an empty run.
  if (count <= 0 || Drops()) return count;
  FollowFile();
  if (Collects()) {
    PutRun<true>(text, count);
    HandOverCollected();
    return count;
  }
  const KelMatTraceLock::Guard guard;  // only where threads are not collected
  PutRun<false>(text, count);
  if (targetFile != nullptr &&
      (TakeWriteOut(writeOut, atLineStart) || targetFile->WritesEachLine())) {
    targetFile->WriteOutEndedLines();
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
  buffer.lineFile = other.buffer.lineFile;
  buffer.lineGeneration = other.buffer.lineGeneration;
  rdbuf(&buffer);
}

KelMatTraceStream& KelMatTraceStream::operator=(KelMatTraceStream&& other) {
  BindTarget(other.buffer.target);
  return *this;
}

KelMatTraceStream::~KelMatTraceStream() = default;

KelUnicodeString KelMatTraceStream::GetLineHeader() { return KelUnicodeString(); }

int KelMatTraceStream::FormatLineHeader(char*, int) { return -1; }

void KelMatTraceStream::WriteOutAtLineEnd() noexcept {
  if (buffer.targetFile != nullptr) buffer.writeOut |= kOpenLineOut;
}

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

bool KelMatTraceStream::WatchLocale() noexcept {
  if (buffer.watchingLocale) return false;
  try {
    register_callback(&KelMatTraceStream::FollowLocale, 0);
  } catch (...) {
    return false;  // asked again at the next number
  }
  buffer.watchingLocale = true;
  buffer.classicLocale = getloc() == std::locale::classic();
  return buffer.classicLocale;
}

void KelMatTraceStream::FollowLocale(std::ios_base::event event, std::ios_base& base, int) {
  // Null while the stream part is destroyed, after the buffer.
  auto* const stream = dynamic_cast<KelMatTraceStream*>(&base);
  if (stream == nullptr) return;
  KelMatTraceBuffer& buffer = stream->buffer;
  if (event == std::ios_base::erase_event) {
    // copyfmt() replaces the callbacks with the other stream's: unless that
    // one was watching too (copyfmt_event follows then), the next number
    // asks again.
    buffer.watchingLocale = false;
    buffer.classicLocale = false;
    return;
  }
  buffer.watchingLocale = true;
  buffer.classicLocale = base.getloc() == std::locale::classic();
}

inline bool KelMatTraceBuffer::PutMidLine(const char* text, std::streamsize count) {
  // The case xsputn() ends in most often, taken without its loop: a run in
  // the middle of a line, with no line feed or one at its very end, copied
  // into a standard buffer's put area, or collected. Anything else says no
  // before it has changed anything.
  if (atLineStart || target == nullptr) return false;
  // The trace file takes the copy only in the common state: not muted, not
  // written out line by line, no line asking to be written out as it ends,
  // and the line started in the file open now.
  if (targetFile != nullptr && (writeOut != 0 || lineFile != targetFile ||
                                lineGeneration != targetFile->PlainGeneration())) {
    return false;
  }
  const void* newline = std::memchr(text, '\n', static_cast<size_t>(count));
  if (newline != nullptr && newline != text + count - 1) return false;
  if (Collects()) {
    if (statementDepth != 0 || static_cast<size_t>(count) + pending.size() >= kLongestLine) {
      return false;
    }
    pending.append(text, static_cast<size_t>(count));
    atLineStart = newline != nullptr;
    if (atLineStart) endedLength = pending.size();
    HandOverCollected();
    return true;
  }
  const KelMatTraceLock::Guard guard;  // only where threads are not collected
  if (!WritesDirectly(*target) || !PutArea::Copy(*target->rdbuf(), text, count)) return false;
  atLineStart = newline != nullptr;
  return true;
}

void KelMatTraceStream::PutPlainly(const char* text, std::streamsize count) {
  if (buffer.PutMidLine(text, count)) return;
  WriteToBuffer(*this, count, [&](std::streambuf& sink) { return sink.sputn(text, count); });
}

template <typename Value>
void KelMatTraceStream::InsertStandard(const Value& value) {
  static_cast<std::ostream&>(*this) << value;
}

template <typename Integer>
inline void KelMatTraceStream::PutDecimal(Integer value) {
  char text[KelMatTraceDecimal::kMaxLength];
  PutPlainly(text, KelMatTraceDecimal::Write(text, value) - text);
}

template <typename Integer>
void KelMatTraceStream::InsertInteger(Integer value) {
  if (!FormatsPlainly()) {
    InsertIntegerOtherwise(value);
    return;
  }
  PutDecimal(value);
}

// Out of line, so that the plain case keeps its registers to itself.
template <typename Integer>
KELMAT_OUT_OF_LINE void KelMatTraceStream::InsertIntegerOtherwise(Integer value) {
  if (WatchLocale() && FormatsPlainly()) {
    PutDecimal(value);
    return;
  }
  InsertStandard(value);
}

void KelMatTraceStream::InsertValue(bool value) {
  if ((flags() & std::ios::boolalpha) != 0 ||
      (!FormatsPlainly() && !(WatchLocale() && FormatsPlainly()))) {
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
  // put(), as the standard operator does without a width: a character that
  // fills a file target's area stays there, where a run of one is written.
  if (!buffer.PutMidLine(&value, 1)) PutDirectly(*this, value);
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
