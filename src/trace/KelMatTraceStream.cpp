#include "KelMatTraceStream.h"

#include <cstring>
#include <typeinfo>

#include "KelMatTrace.h"

#include "foundations/KelMatTraceDecimal.h"
#include "foundations/KelMatTraceInline.h"
#include "platform/KelMatTraceHandOff.h"
#include "platform/KelMatTraceLock.h"
#include "platform/KelMatTraceThreads.h"
#include "trace/KelMatTraceKeptHeader.h"

using KelMatTraceHandOff::PutDirectly;
using KelMatTraceHandOff::WriteDirectly;
using KelMatTraceHandOff::WritesDirectly;

// What a buffer keeps besides the three fields every stream shows: its line
// on the way to the target (platform/KelMatTraceHandOff.h), and the state of
// the stream's own insertions.
// Detail::writeOut: the open line asked to be written out as it ends, or a
// line that asked has ended and is not written out yet.
constexpr unsigned char kOpenLineOut = 1;
constexpr unsigned char kEndedLineOut = 2;

struct KelMatTraceBuffer::Detail {
  KelMatTraceLine line;
  KelMatTraceKeptHeader keptHeader;       // asked by the named trace
  KelMatTraceFileBuffer* file = nullptr;  // the target's, when it is a trace file
  int statementDepth = 0;                 // open BeginStatement() calls
  unsigned char writeOut = 0;             // lines that asked to be written out as they end
  bool classicLocale = false;             // the stream's locale is known to be the classic one
  bool watchingLocale = false;            // the stream tells of its locale changes
};

KelMatTraceKeptHeader& KelMatTraceKeptHeader::Of(KelMatTraceStream& stream) noexcept {
  return stream.buffer.detail->keptHeader;
}

KelMatTraceBuffer::KelMatTraceBuffer(KelMatTraceStream* ownerStream, std::ostream* targetStream)
    : owner(ownerStream), target(targetStream), atLineStart(true), detail(new Detail) {
  detail->file = KelMatTraceHandOff::FileOf(targetStream);
  detail->line.SetFile(detail->file);
}

KelMatTraceBuffer::~KelMatTraceBuffer() {
  Follow();
  KelMatTraceLine& line = detail->line;
  if (target != nullptr && (!atLineStart || !line.IsEmpty())) {
    // A destructor must not throw, even when the caller's target has its
    // exception mask set; the target keeps its own error state.
    try {
      if (!atLineStart && !Drops()) {
        const KelMatTraceLine::Change change(line);
        line.Append('\n');
      }
      KelMatTraceHandOff::HandOver(line, line.Size(), *target);
      target->flush();
    } catch (...) {
    }
  }
  if (detail->file != nullptr) {
    const KelMatTraceLock::Guard guard;
    detail->file->Disown(&line);
  }
  delete detail;
  owner = nullptr;
  target = nullptr;
}

bool KelMatTraceBuffer::HasTarget() const { return target != nullptr; }

bool KelMatTraceBuffer::Collects() const noexcept {
  return detail->statementDepth != 0 || !detail->line.IsEmpty() ||
         !KelMatTraceThreads::IsSingleThreaded();
}

bool KelMatTraceBuffer::Drops() const noexcept {
  return target == nullptr || (detail->file != nullptr && detail->file->IsMuted());
}

void KelMatTraceBuffer::Follow() noexcept {
  if (detail->line.TakeCut()) atLineStart = true;
}

void KelMatTraceBuffer::Retarget(std::ostream* newTarget) noexcept {
  KelMatTraceLine& line = detail->line;
  // A trace file closed meanwhile (the output was switched away from it)
  // takes nothing more: what was collected for it goes on to the new target
  // with the rest of its line, rather than being lost.
  const bool oldFileClosed = detail->file != nullptr && detail->file->IsClosed();
  if (target != nullptr && !line.IsEmpty() && detail->statementDepth == 0 &&
      !(oldFileClosed && newTarget != nullptr)) {
    // What was written before the switch belongs to the old target, as it
    // would have reached it already in a process with one thread.
    try {
      KelMatTraceHandOff::HandOver(line, line.Size(), *target);
    } catch (...) {
    }
  }
  if (detail->file != nullptr) {
    // The line goes on elsewhere: an open tail of it in the file is over.
    const KelMatTraceLock::Guard guard;
    detail->file->Disown(&line);
  }
  target = newTarget;
  detail->file = KelMatTraceHandOff::FileOf(newTarget);
  line.SetFile(detail->file);
}

void KelMatTraceBuffer::WriteOutIfAsked() noexcept {
  unsigned char& writeOut = detail->writeOut;
  if (writeOut == 0 || detail->statementDepth != 0) return;
  // An open line that asked keeps asking until it ends.
  if ((writeOut & kEndedLineOut) == 0 && !atLineStart) return;
  writeOut = atLineStart ? 0 : writeOut & kOpenLineOut;
  if (detail->file == nullptr) return;
  const KelMatTraceLock::Guard guard;
  detail->file->WriteOutEndedLines();
}

void KelMatTraceBuffer::HandOverCollected() {
  if (detail->statementDepth != 0) return;
  KelMatTraceLine& line = detail->line;
  // With one thread, nothing waits: what a statement collected goes at once.
  size_t length = KelMatTraceThreads::IsSingleThreaded() ? line.Size() : line.EndedSize();
  if (line.Size() >= kLongestLine) length = line.Size();
  if (length != 0) KelMatTraceHandOff::HandOver(line, length, *target);
}

template <bool kCollect>
void KelMatTraceBuffer::WriteHeader() {
  if (detail->writeOut != 0) detail->writeOut = kEndedLineOut;  // the line that asked is over
  if (owner == nullptr) return;
  // The header is built here, at the first character of a line, not when the
  // line was announced: its time stamp is the moment the line starts.
  char local[256];
  const int length = owner->FormatLineHeader(local, sizeof local);
  if (length >= 0) {
    PutText<kCollect>(local, length);
    return;
  }
  const KelUnicodeString header = owner->GetLineHeader();
  PutText<kCollect>(header.CastToCharPtr(), header.GetLengthInByte());
}

template <bool kCollect>
inline void KelMatTraceBuffer::PutText(const char* text, std::streamsize count) {
  // An empty header is still written to a stream of the application's: its
  // write() flushes a tied stream even for no bytes.
  if (target == nullptr) return;
  if (kCollect) {
    detail->line.Append(text, static_cast<size_t>(count));
  } else if (detail->file != nullptr) {
    detail->file->PutDirect(&detail->line, text, static_cast<size_t>(count));
  } else {
    KelMatTraceHandOff::Write(*target, text, count);
  }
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
      detail->line.Append(c);
    } else if (detail->file != nullptr) {
      detail->file->PutDirect(&detail->line, &c, 1);
    } else {
      KelMatTraceHandOff::Put(*target, c);
    }
  }
  atLineStart = isNewline;
}

KelMatTraceBuffer::int_type KelMatTraceBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof()) || Drops()) return 0;
  Follow();
  const char c = traits_type::to_char_type(ch);
  if (Collects()) {
    {
      const KelMatTraceLine::Change change(detail->line);
      PutCharacter<true>(c);
    }
    HandOverCollected();
  } else {
    const KelMatTraceLock::Guard guard;
    PutCharacter<false>(c);
  }
  WriteOutIfAsked();
  return ch;
}

void KelMatTraceBuffer::BeginStatement() noexcept { ++detail->statementDepth; }

void KelMatTraceBuffer::EndStatement() noexcept {
  if (detail->statementDepth == 0 || --detail->statementDepth != 0) return;
  try {
    if (target != nullptr) HandOverCollected();
    WriteOutIfAsked();
  } catch (...) {
    // As a destructor would: the target keeps its own error state.
  }
}

template <bool kCollect>
inline void KelMatTraceBuffer::PutRun(const char* text, std::streamsize count) {
  const char* p = text;
  const char* const end = text + count;
  while (p < end && target != nullptr) {
    const bool direct = kCollect || detail->file != nullptr || WritesDirectly(*target);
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
      detail->line.Append(p, static_cast<size_t>(taken));
    } else if (detail->file != nullptr) {
      detail->file->PutDirect(&detail->line, p, static_cast<size_t>(taken));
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
  Follow();
  if (Collects()) {
    {
      const KelMatTraceLine::Change change(detail->line);
      PutRun<true>(text, count);
    }
    HandOverCollected();
  } else {
    const KelMatTraceLock::Guard guard;
    PutRun<false>(text, count);
  }
  WriteOutIfAsked();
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
  BindTarget(other.buffer.target);
  return *this;
}

KelMatTraceStream::~KelMatTraceStream() = default;

KelUnicodeString KelMatTraceStream::GetLineHeader() { return KelUnicodeString(); }

int KelMatTraceStream::FormatLineHeader(char*, int) { return -1; }

void KelMatTraceStream::WriteOutAtLineEnd() noexcept {
  if (buffer.detail->file != nullptr) buffer.detail->writeOut |= kOpenLineOut;
}

bool KelMatTraceStream::IsActive() const { return buffer.HasTarget(); }

// --- insertions ---------------------------------------------------------------
//
// The standard operators run a sentry (which flushes a tied stream and checks
// the state), write through the buffer, catch what the buffer throws, reset
// the width and, with unitbuf, sync the buffer. On a good, untied stream
// writing through its own buffer with no exception mask, only the writing and
// the width are left to do: this buffer's sync() does nothing, and the
// buffer's own write sets badbit as the operators would.
// Insertions.MatchTheStandardOperators proves the same bytes and the same
// stream state; docs/PERFORMANCE.md gives what it saves.

bool KelMatTraceStream::WritesPlainly() const noexcept {
  return rdbuf() == &buffer && KelMatTraceHandOff::StateWritesDirectly(*this, false);
}

bool KelMatTraceStream::FormatsPlainly() const noexcept {
  const std::ios::fmtflags kept = std::ios::basefield | std::ios::showpos | std::ios::showbase;
  const std::ios::fmtflags base = flags() & kept;
  return WritesPlainly() && width() == 0 && buffer.detail->classicLocale &&
         (base == std::ios::dec || base == std::ios::fmtflags{});
}

bool KelMatTraceStream::WatchLocale() noexcept {
  if (buffer.detail->watchingLocale) return false;
  try {
    register_callback(&KelMatTraceStream::FollowLocale, 0);
  } catch (...) {
    return false;  // asked again at the next number
  }
  buffer.detail->watchingLocale = true;
  buffer.detail->classicLocale = getloc() == std::locale::classic();
  return buffer.detail->classicLocale;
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
    buffer.detail->watchingLocale = false;
    buffer.detail->classicLocale = false;
    return;
  }
  buffer.detail->watchingLocale = true;
  buffer.detail->classicLocale = base.getloc() == std::locale::classic();
}

KELMAT_ALWAYS_INLINE bool KelMatTraceBuffer::PutFast(const char* text, std::streamsize count,
                                                     int lineFeedLast) {
  // The cases xsputn() ends in most often, taken without its loop: a run
  // with no line feed, or one at its very end, in the middle of a line
  // (copied into the trace file's area or a standard buffer's put area, or
  // collected), or at the start of a line on the trace file. Anything else
  // says no before it has changed anything.
  if (target == nullptr) return false;
  KelMatTraceLine& line = detail->line;
  KelMatTraceFileBuffer* const file = detail->file;
  if (file != nullptr && (file->IsMuted() || detail->writeOut != 0)) return false;
  if (line.TakeCut()) {
    atLineStart = true;
    return false;
  }
  if (lineFeedLast == kFindLineFeed) {
    const void* newline = std::memchr(text, '\n', static_cast<size_t>(count));
    if (newline != nullptr && newline != text + count - 1) return false;
    lineFeedLast = newline != nullptr ? 1 : 0;
  }
  const bool ended = lineFeedLast != 0;
  if (atLineStart) return PutLineStart(text, count, ended);
  if (Collects()) return PutCollected(text, count, ended);
  const KelMatTraceLock::Guard guard;
  if (file != nullptr) {
    file->PutDirect(&line, text, static_cast<size_t>(count));
  } else if (!KelMatTraceHandOff::CopyIntoArea(*target, text, count)) {
    return false;
  }
  atLineStart = ended;
  return true;
}

KELMAT_OUT_OF_LINE bool KelMatTraceBuffer::PutLineStartOnStream(const char* text,
                                                                std::streamsize count, bool ended) {
  // A line's start on a stream of the application's, with one thread: the
  // header and the run go into the target's put area together when both
  // fit, as WriteHeader() and the run would have put them one after the
  // other. A header made that does not fit goes the usual way, and so does
  // the run after it.
  if (detail->writeOut != 0 || Collects() || !KelMatTraceHandOff::WritesDirectly(*target)) {
    return false;
  }
  const KelMatTraceLock::Guard guard;
  char local[256];
  const int length = owner->FormatLineHeader(local, sizeof local);
  if (length < 0) return false;  // nothing done: GetLineHeader() is asked the usual way
  if (KelMatTraceHandOff::CopyIntoArea(*target, local, length, text, count)) {
    atLineStart = ended;
    return true;
  }
  PutText<false>(local, length);
  atLineStart = false;
  PutRun<false>(text, count);
  return true;
}

template <typename Make>
KELMAT_ALWAYS_INLINE bool KelMatTraceBuffer::MakeMidLine(size_t longest, const Make& make) {
  // A text of at most `longest` bytes and no line feed, in the middle of a
  // line on the trace file, with one thread: made straight in the file's
  // area by `make`, which returns its length. Anything else says no before
  // it has changed anything, and the text is made and put the usual way.
  KelMatTraceFileBuffer* const file = detail->file;
  if (atLineStart || file == nullptr || detail->writeOut != 0 || Collects()) return false;
  KelMatTraceLine& line = detail->line;
  if (line.TakeCut()) {
    atLineStart = true;
    return false;
  }
  const KelMatTraceLock::Guard guard;
  size_t room = 0;
  char* const at = file->Reserve(longest, room);
  if (at == nullptr || room < longest) return false;
  const size_t length = make(at);
  if (length != 0) file->Commit(&line, length, false);  // `make` puts no line feed
  return true;
}

KELMAT_OUT_OF_LINE bool KelMatTraceBuffer::PutCollected(const char* text, std::streamsize count,
                                                        bool ended) {
  KelMatTraceLine& line = detail->line;
  if (detail->statementDepth != 0 || static_cast<size_t>(count) + line.Size() >= kLongestLine) {
    return false;
  }
  {
    const KelMatTraceLine::Change change(line);
    line.Append(text, static_cast<size_t>(count));
  }
  atLineStart = ended;
  HandOverCollected();
  return true;
}

KELMAT_OUT_OF_LINE bool KelMatTraceBuffer::PutLineStart(const char* text, std::streamsize count,
                                                        bool ended) {
  // A trace's line on the trace file: its header is made straight into the
  // file's area, or with threads into the line, then the run follows it
  // there. The header is the one WriteHeader() would write, made by the same
  // code; only the copy is saved. A class derived from the trace makes its
  // headers its own way, and so does a header with no room in one piece in
  // the area (then nothing was made or consumed). An empty run starts no
  // line.
  KelMatTraceFileBuffer* const file = detail->file;
  if (count == 0 || owner == nullptr || text[0] == '\n') return false;
  if (file == nullptr) return PutLineStartOnStream(text, count, ended);
  if (typeid(*owner) != typeid(KelMatTrace)) return false;
  auto* const trace = static_cast<KelMatTrace*>(owner);
  KelMatTraceLine& line = detail->line;
  constexpr int kRoom = KelMatTrace::kShortHeader;
  if (Collects()) {
    // PutCollected()'s steps, with the header made first in the same change;
    // written out here, since PutCollected() told to make a header costs
    // every collected run a test and every line start a call.
    if (detail->statementDepth != 0 || static_cast<size_t>(count) + line.Size() >= kLongestLine) {
      return false;
    }
    {
      const KelMatTraceLine::Change change(line);
      const int length = trace->TakeLineHeader(line.Room(kRoom), kRoom);
      if (length > 0) {
        line.Added(static_cast<size_t>(length));
      } else if (length < 0) {
        WriteHeader<true>();
      }
      line.Append(text, static_cast<size_t>(count));
    }
    atLineStart = ended;
    HandOverCollected();
  } else {
    const KelMatTraceLock::Guard guard;
    size_t roomLength = 0;
    char* const room = file->Reserve(kRoom, roomLength);
    const int length =
        room != nullptr ? trace->TakeLineHeader(room, static_cast<int>(roomLength)) : -1;
    if (length > 0) {
      file->Commit(&line, static_cast<size_t>(length), false);  // a header ends in " : " or a space
    } else if (length < 0) {
      WriteHeader<false>();
    }
    file->PutDirect(&line, text, static_cast<size_t>(count));
    atLineStart = ended;
  }
  // A header can ask for its line to be written out as it ends.
  if (detail->writeOut != 0) WriteOutIfAsked();
  return true;
}

KELMAT_ALWAYS_INLINE void KelMatTraceStream::PutPlainly(const char* text, std::streamsize count,
                                                        int lineFeedLast) {
  if (buffer.PutFast(text, count, lineFeedLast)) return;
  KelMatTraceHandOff::SputnDirectly(*this, text, count);
}

template <typename Value>
void KelMatTraceStream::InsertStandard(const Value& value) {
  static_cast<std::ostream&>(*this) << value;
}

template <typename Integer>
inline void KelMatTraceStream::PutDecimal(Integer value) {
  const auto make = [value](char* room) {
    return static_cast<size_t>(KelMatTraceDecimal::Write(room, value) - room);
  };
  if (buffer.MakeMidLine(KelMatTraceDecimal::kMaxLength, make)) return;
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
  if (!buffer.PutFast(&value, 1, value == '\n' ? 1 : 0)) PutDirectly(*this, value);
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

template <typename Value>
KELMAT_ALWAYS_INLINE void KelMatTraceStream::InsertRun(const Value& value, const char* text,
                                                       std::size_t length, int lineFeedLast) {
  if (!WritesPlainly() || width() != 0) {
    InsertStandard(value);
    return;
  }
  PutPlainly(text, static_cast<std::streamsize>(length), lineFeedLast);
}

void KelMatTraceStream::InsertText(const char* text, std::size_t length, bool lineFeedLast) {
  InsertRun(text, text, length, lineFeedLast ? 1 : 0);
}

void KelMatTraceStream::InsertValue(const std::string& value) {
  InsertRun(value, value.data(), value.size(), KelMatTraceBuffer::kFindLineFeed);
}

void KelMatTraceStream::InsertValue(std::string_view value) {
  InsertRun(value, value.data(), value.size(), KelMatTraceBuffer::kFindLineFeed);
}

void KelMatTraceStream::InsertEndLine() {
  if (!WritesPlainly()) {
    std::endl(static_cast<std::ostream&>(*this));
    return;
  }
  // The usual case: the line feed ends an open line, and goes as one more
  // byte of it the way a run in the middle of a line does (PutFast() says
  // no to anything else, having done nothing). The stream stays good.
  if (buffer.PutFast("\n", 1, 1)) return;
  // put('\n') then flush(). The flush only syncs this buffer, which does
  // nothing; but when the put failed, the flush still meets a bad stream and
  // does what it does with one.
  PutDirectly(*this, '\n');
  if (!good()) flush();
}

void KelMatTraceStream::InsertFlush() {
  if (!WritesPlainly()) flush();
}
