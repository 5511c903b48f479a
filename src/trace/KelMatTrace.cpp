#include "KelMatTrace.h"

#include <cstring>
#include <memory>
#include <utility>

#include "config/KelMatTraceOutput.h"
#include "foundations/KelMatTraceDecimal.h"
#include "trace/KelMatTraceTime.h"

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

KelMatTrace::~KelMatTrace() = default;

void KelMatTrace::Bind() {
  // Same effect as move-assigning the stream BindStream() returns, without
  // building and destroying a temporary stream at every Log().
  BindTarget(KelMatTraceOutput::Instance().TargetFor(defaultName, defaultLevel));
}

KelMatTrace& KelMatTrace::Log(const char* file, int line) {
  // A statement run again passes the same file text, and a switched-off one
  // leaves it pending: comparing costs less than copying it anew. Measured:
  // a switched-off Log() << statement takes 165 instructions instead of 202.
  if (file == nullptr || sourceFile.IsNull() ||
      std::strcmp(sourceFile.CastToCharPtr(), file) != 0) {
    sourceFile = file;
  }
  staticFile = nullptr;
  sourceLine = line;
  Bind();
  return *this;
}

KelMatTrace* KelMatTrace::LogWantedStatement(const char* file, int line) {
  staticFile = file;
  sourceLine = line;
  Bind();
  return HasTarget() ? this : nullptr;
}

KelMatTrace& KelMatTrace::Log(Level level, const char* file, int line) {
  currentLevel = level;
  return Log(file, line);
}

KelMatTrace& KelMatTrace::Log(Name name, Level level, const char* file, int line) {
  currentName = name;
  currentLevel = level;
  return Log(file, line);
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
  if (blockDepth == 0) {
    put('\n');  // ends an open line; nothing at a line start
    blockDepth = 1;
    blockFirstLine = true;
  } else {
    ++blockDepth;
  }
}

void KelMatTrace::EndMultiLine() {
  if (blockDepth > 0) --blockDepth;
  if (blockDepth == 0) put('\n');
}

KelUnicodeString KelMatTrace::GetLineHeader() {
  // The location of a gated statement is its static file text, kept by
  // pointer; that of a Log() call was copied.
  const char* const file = staticFile != nullptr ? staticFile : sourceFile.CastToCharPtr();
  const int fileLength = staticFile != nullptr ? static_cast<int>(std::strlen(staticFile))
                                               : sourceFile.GetLengthInByte();
  KelUnicodeString header =
      BuildLineHeader(currentName, currentLevel, file, fileLength, sourceLine);
  blockFirstLine = false;
  if (!sourceFile.IsNull()) sourceFile = KelUnicodeString();
  staticFile = nullptr;
  currentName = defaultName;
  currentLevel = defaultLevel;
  sourceLine = -1;
  return header;
}

namespace {

// The last path component as PymSysPath::GetName() gives it: everything after
// the last '/' or '\\'. Found here without building three path and string
// copies per header; the host offers the rule only through those copies, so
// it cannot serve here. The host's class stays the reference: the tests'
// model of the header takes the component through it, and the differential
// test and the fuzzer compare the two.
const char* LastComponent(const char* path, int length) {
  const char* name = path + length;
  while (name != path && name[-1] != '/' && name[-1] != '\\') --name;
  return name;
}

char* Copy(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

}  // namespace

KelUnicodeString KelMatTrace::InternalGetLineHeader(Name name, Level level, KelUnicodeString file,
                                                    int line) {
  return BuildLineHeader(name, level, file.CastToCharPtr(), file.GetLengthInByte(), line);
}

KelUnicodeString KelMatTrace::BuildLineHeader(Name name, Level level, const char* file,
                                              int fileLength, int line) {
  if (blockDepth != 0 && !blockFirstLine) {
    KelUnicodeString header;
    static const char kIndent[] = "    ";
    header.Reserve(4 * blockDepth);
    for (int i = 0; i < blockDepth; ++i) header.Append(kIndent, 4);
    return header;
  }

  // The whole header is put together in one buffer and copied into the string
  // once; with a usual file name it fits the string's inline storage, so a
  // header costs no heap allocation.
  const char* const levelText = KelMatTraceConst::Level_ToStr(level);
  const char* const nameText = KelMatTraceConst::Name_ToStr(name);
  const size_t levelLength = std::strlen(levelText);
  const size_t nameLength = std::strlen(nameText);
  const char* component = file;
  size_t componentLength = 0;
  if (fileLength != 0) {
    component = LastComponent(file, fileLength);
    componentLength = static_cast<size_t>(file + fileLength - component);
  }
  // "[time][level][name][component:line] : " at its longest.
  const size_t longest = 2 + KelMatTraceTime::kTextLength + 2 + levelLength + 2 + nameLength + 2 +
                         componentLength + 1 + 11 + 3;
  char local[256];
  std::unique_ptr<char[]> large;
  char* const text =
      longest <= sizeof local ? local : (large.reset(new char[longest]), large.get());

  char* p = text;
  *p++ = '[';
  if (!deactivateTimePrint) p += KelMatTraceTime::FormatNow(p);
  *p++ = ']';
  *p++ = '[';
  p = Copy(p, levelText, levelLength);
  *p++ = ']';
  *p++ = '[';
  p = Copy(p, nameText, nameLength);
  *p++ = ']';
  if (fileLength != 0) {
    *p++ = '[';
    p = Copy(p, component, componentLength);
    if (line > 0) {
      *p++ = ':';
      p = KelMatTraceDecimal::Write(p, line);  // as BuildFromNum(line, "%d")
    }
    *p++ = ']';
  }
  p = Copy(p, " : ", 3);
  return KelUnicodeString(text, static_cast<int>(p - text));
}
