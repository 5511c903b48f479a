#include "KelMatTrace.h"

#include <cstring>
#include <memory>
#include <utility>

#include "config/KelMatTraceOutput.h"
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
  // leaves it pending: comparing costs less than copying it anew.
  if (file == nullptr || std::strcmp(sourceFile.CastToCharPtr(), file) != 0) sourceFile = file;
  sourceLine = line;
  Bind();
  return *this;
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
  // The pending location is consumed by this header, so handing it over by
  // move leaves sourceFile empty, as it must be afterwards.
  KelUnicodeString header =
      InternalGetLineHeader(currentName, currentLevel, std::move(sourceFile), sourceLine);
  blockFirstLine = false;
  if (!sourceFile.IsNull()) sourceFile = KelUnicodeString();  // a moved-from string may keep text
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

// `value` (> 0) in decimal, as BuildFromNum() with "%d" writes it. Written
// into the header buffer directly: BuildFromNum() only fills a string of its
// own, which would be copied again. The tests' model formats the line with
// BuildFromNum(), so the two are compared at every header they check.
char* Decimal(char* out, int value) {
  char digits[16];
  char* first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return Copy(out, first, static_cast<size_t>(digits + sizeof digits - first));
}

}  // namespace

KelUnicodeString KelMatTrace::InternalGetLineHeader(Name name, Level level, KelUnicodeString file,
                                                    int line) {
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
  const char* component = file.CastToCharPtr();
  size_t componentLength = 0;
  if (!file.IsNull()) {
    const char* const path = file.CastToCharPtr();
    component = LastComponent(path, file.GetLengthInByte());
    componentLength = static_cast<size_t>(path + file.GetLengthInByte() - component);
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
  if (!file.IsNull()) {
    *p++ = '[';
    p = Copy(p, component, componentLength);
    if (line > 0) {
      *p++ = ':';
      p = Decimal(p, line);
    }
    *p++ = ']';
  }
  p = Copy(p, " : ", 3);
  return KelUnicodeString(text, static_cast<int>(p - text));
}
