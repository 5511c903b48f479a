#include "KelMatTrace.h"

#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

#include "config/KelMatTraceOutput.h"
#include "config/KelMatTraceSettings.h"
#include "foundations/KelMatTraceCopy.h"
#include "foundations/KelMatTraceDecimal.h"
#include "foundations/KelMatTraceHeader.h"
#include "foundations/KelMatTraceInline.h"
#include "foundations/KelMatTraceSearch.h"
#include "platform/KelMatTraceLock.h"
#include "platform/KelMatTraceThreads.h"
#include "platform/KelMatTraceTime.h"
#include "trace/KelMatTraceKeptHeader.h"
#include "trace/KelMatTraceShared.h"

using KelMatTraceConst::Level;
using KelMatTraceConst::Name;

KelMatTrace::KelMatTrace(Name name, Level level)
    : KelMatTraceStream(nullptr),
      defaultName(name),
      defaultLevel(level),
      currentName(name),
      currentLevel(level),
      sourceFile(),
      sourceLine(-1),
      blockDepth(0),
      blockFirstLine(true) {
  // The temporary writes nothing when destroyed: it has no open line.
  static_cast<KelMatTraceStream&>(*this) =
      KelMatTraceOutput::Instance().BindStream(defaultName, defaultLevel);
}

KelMatTrace::~KelMatTrace() {
  // The threads' copies end their lines before this one does.
  if (sharedByThreads) KelMatTraceShared::Forget(*this);
}

void KelMatTrace::Bind() {
  // Same effect as move-assigning the stream BindStream() returns, without
  // building and destroying a temporary stream at every Log().
  BindTarget(KelMatTraceOutput::Instance().TargetFor(defaultName, defaultLevel));
}

KelMatTrace& KelMatTrace::ThisThreads() {
  if (!sharedByThreads || KelMatTraceThreads::IsSingleThreaded()) return *this;
  return KelMatTraceShared::For(*this);
}

KelMatTrace& KelMatTrace::Log(const char* file, int line) {
  KelMatTrace& own = ThisThreads();
  // The file text is kept after its header has shown it, and only marked
  // consumed: a statement run again passes the same text, and comparing
  // costs less than copying it anew.
  own.filePending = file != nullptr && *file != '\0';
  if (own.filePending &&
      (own.sourceFile.IsNull() || std::strcmp(own.sourceFile.CastToCharPtr(), file) != 0)) {
    own.sourceFile = file;
  }
  own.staticFile = nullptr;
  own.sourceLine = line;
  own.Bind();
  return own;
}

KelMatTrace* KelMatTrace::LogWantedStatement(const char* file, int line) {
  KelMatTrace& own = ThisThreads();
  own.staticFile = file;
  own.sourceLine = line;
  own.Bind();
  return own.HasTarget() ? &own : nullptr;
}

KelMatTrace* KelMatTrace::LogSharedStatement(const Level* level, const char* file, int line) {
  KelMatTrace& own = ThisThreads();
  if (level != nullptr) own.currentLevel = *level;
  if (KelMatTraceGate::IsWanted(own.defaultName, own.defaultLevel)) {
    return own.LogWantedStatement(file, line);
  }
  own.staticFile = file;
  own.sourceLine = line;
  own.BindTarget(nullptr);
  return nullptr;
}

KelMatTrace& KelMatTrace::Log(Level level, const char* file, int line) {
  KelMatTrace& own = ThisThreads();
  own.currentLevel = level;
  return own.Log(file, line);
}

KelMatTrace& KelMatTrace::Log(Name name, Level level, const char* file, int line) {
  KelMatTrace& own = ThisThreads();
  own.currentName = name;
  own.currentLevel = level;
  return own.Log(file, line);
}

void KelMatTrace::SetLog(Level level) {
  defaultLevel = level;
  currentLevel = level;
}

void KelMatTrace::SetLog(Name name, Level level) {
  defaultName = name;
  currentName = name;
  defaultLevel = level;
  currentLevel = level;
}

void KelMatTrace::BeginMultiLine() {
  KelMatTrace& own = ThisThreads();
  if (own.blockDepth == 0) {
    own.put('\n');  // ends an open line; nothing at a line start
    own.blockDepth = 1;
    own.blockFirstLine = true;
  } else {
    ++own.blockDepth;
  }
}

void KelMatTrace::EndMultiLine() {
  KelMatTrace& own = ThisThreads();
  if (own.blockDepth > 0) --own.blockDepth;
  if (own.blockDepth == 0) own.put('\n');
}

KelUnicodeString KelMatTrace::GetLineHeader() {
  std::unique_ptr<char[]> large;
  char local[kShortHeader];
  char* text = local;
  int length = TakeLineHeader(local, sizeof local);
  while (length < 0) {
    // A file name too long for the buffer on the stack; asked again should
    // a control call meanwhile have added a field to the header.
    const int needed = -length;
    large.reset(new char[static_cast<size_t>(needed)]);
    text = large.get();
    length = TakeLineHeader(text, needed);
  }
  return KelUnicodeString(text, length);
}

int KelMatTrace::FormatLineHeader(char* room, int capacity) {
  // A class derived from this one may give headers of its own: then they are
  // asked for the usual way.
  if (typeid(*this) != typeid(KelMatTrace)) return -1;
  const int length = TakeLineHeader(room, capacity);
  return length < 0 ? -1 : length;
}

int KelMatTrace::TakeLineHeader(char* room, int capacity) {
  // The location of a gated statement is its static file text, kept by
  // pointer; that of a Log() call was copied.
  const char* file = "";
  int fileLength = 0;
  if (staticFile != nullptr) {
    file = staticFile;
    fileLength = static_cast<int>(std::strlen(staticFile));
  } else if (filePending) {
    file = sourceFile.CastToCharPtr();
    fileLength = sourceFile.GetLengthInByte();
  }
  const int length =
      AssembleLineHeader(currentName, currentLevel, file, fileLength, sourceLine, room, capacity);
  if (length < 0) return length;  // nothing consumed: asked again with more room
  // "KelMatTraceFlush" naming a level: a line of that level or above is
  // written out as it ends, and so are the following lines of its block.
  // Without it, one load and two tests a header.
  if (KelMatTraceSettings::WritesOutByLevel() || writesOut) {
    if (blockDepth == 0 || blockFirstLine) {
      writesOut = KelMatTraceSettings::WritesOutAtOnce(currentLevel);
    }
    if (writesOut) WriteOutAtLineEnd();
  }
  blockFirstLine = false;
  filePending = false;
  staticFile = nullptr;
  currentName = defaultName;
  currentLevel = defaultLevel;
  sourceLine = -1;
  return length;
}

namespace {

// The last path component as PymSysPath::GetName() gives it: everything after
// the last '/' or '\\'. Found here without building three path and string
// copies per header; the host offers the rule only through those copies, so
// it cannot serve here. The host's class stays the reference: the tests'
// model of the header takes the component through it, and the differential
// test and the fuzzer compare the two.
const char* LastComponent(const char* path, int length) {
  // Two searches from the end instead of a byte loop: about 90 instructions
  // less a header.
  const size_t size = static_cast<size_t>(length);
  const char* name = path;
  if (const char* slash = KelMatTraceSearch::Last(path, size, '/')) name = slash + 1;
  if (const char* back =
          KelMatTraceSearch::Last(name, size - static_cast<size_t>(name - path), '\\')) {
    name = back + 1;
  }
  return name;
}

char* Copy(char* out, const char* text, size_t length) {
  KelMatTraceCopy::Short(out, text, length);
  return out + length;
}

using HeaderTail = KelMatTraceKeptHeader;

bool SameTail(const HeaderTail& tail, Name name, Level level, const char* file, int fileLength,
              int line) {
  return tail.valid && tail.line == line && tail.fileLength == fileLength && tail.name == name &&
         tail.level == level &&
         (fileLength == 0 || std::memcmp(tail.file, file, static_cast<size_t>(fileLength)) == 0);
}

void KeepTail(HeaderTail& tail, Name name, Level level, const char* file, int fileLength, int line,
              const char* text, int length) {
  tail.valid = false;
  if (fileLength > HeaderTail::kFile || length > HeaderTail::kText) return;
  tail.name = name;
  tail.level = level;
  tail.line = line;
  tail.fileLength = fileLength;
  tail.length = length;
  if (fileLength != 0) std::memcpy(tail.file, file, static_cast<size_t>(fileLength));
  std::memcpy(tail.text, text, static_cast<size_t>(length));
  tail.valid = true;
}

}  // namespace

// Inline in its two callers: a line's start on the trace file makes its
// header through TakeLineHeader() with one call the fewer.
KELMAT_ALWAYS_INLINE int KelMatTrace::AssembleLineHeader(Name name, Level level, const char* file,
                                                         int fileLength, int line, char* room,
                                                         int capacity) {
  if (blockDepth != 0 && !blockFirstLine) {
    const int length = 4 * blockDepth;
    if (length > capacity) return -length;
    for (int i = 0; i < length; ++i) room[i] = ' ';
    return length;
  }

  // The tail is kept only for the plain header: the thread's number differs
  // from one thread to the next, and in a forked child.
  const unsigned fields = KelMatTraceSettings::HeaderFields();
  HeaderTail& kept = KelMatTraceKeptHeader::Of(*this);
  if (fields == 0 && SameTail(kept, name, level, file, fileLength, line)) {
    const HeaderTail& tail = kept;
    const int longest = 1 + KelMatTraceTime::kTextLength + tail.length;
    if (longest > capacity) return -longest;
    char* p = room;
    *p++ = '[';
    if (!deactivateTimePrint) p += KelMatTraceTime::FormatNow(p);
    p = Copy(p, tail.text, static_cast<size_t>(tail.length));
    return static_cast<int>(p - room);
  }

  const char* component = nullptr;  // no file part at all
  size_t componentLength = 0;
  if (fileLength != 0) {
    component = LastComponent(file, fileLength);
    componentLength = static_cast<size_t>(file + fileLength - component);
  }
  // "[time" at its longest, then the rest, with the fields "KelMatTraceHeader"
  // adds: ".ms" after the time, "[thread]" after the name.
  const size_t longest = 1 + KelMatTraceTime::kTextLength + KelMatTraceTime::kMillisecondsLength +
                         KelMatTraceHeader::LongestAfterTime(componentLength);
  if (longest > static_cast<size_t>(capacity)) return -static_cast<int>(longest);

  char* p = room;
  *p++ = '[';
  if (!deactivateTimePrint) {
    p += KelMatTraceTime::FormatNow(p, (fields & KelMatTraceSettings::kMillisecondsField) != 0);
  }
  char* const tail = p;
  const unsigned long thread =
      (fields & KelMatTraceSettings::kThreadField) != 0 ? KelMatTraceThreads::Number() : 0;
  p = KelMatTraceHeader::AppendAfterTime(p, level, name, thread, component, componentLength, line);
  if (fields == 0) {
    KeepTail(kept, name, level, file, fileLength, line, tail, static_cast<int>(p - tail));
  }
  return static_cast<int>(p - room);
}
