#include "KelMatTrace.h"

#include <utility>

#include "KelMatTraceOutput.h"
#include "KelMatTraceTime.h"
#include "PymSysPath.h"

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
  Bind();
}

KelMatTrace::~KelMatTrace() = default;

void KelMatTrace::Bind() {
  // Same effect as move-assigning the stream BindStream() returns, without
  // building and destroying a temporary stream at every Log().
  BindTarget(KelMatTraceOutput::Instance().TargetFor(defaultName, defaultLevel));
}

KelMatTrace& KelMatTrace::Log(const char* file, int line) {
  sourceFile = file;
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
  sourceFile = KelUnicodeString();
  currentName = defaultName;
  currentLevel = defaultLevel;
  sourceLine = -1;
  return header;
}

KelUnicodeString KelMatTrace::InternalGetLineHeader(Name name, Level level,
                                                    KelUnicodeString file, int line) {
  KelUnicodeString header;
  if (blockDepth != 0 && !blockFirstLine) {
    static const char kIndent[] = "    ";
    header.Reserve(4 * blockDepth);
    for (int i = 0; i < blockDepth; ++i) header.Append(kIndent, 4);
    return header;
  }

  char time[KelMatTraceTime::kTextLength];
  const int timeLength = deactivateTimePrint ? 0 : KelMatTraceTime::FormatNow(time);
  header.Append("[", 1).Append(time, timeLength).Append("]", 1);
  header.Append("[", 1).Append(KelMatTraceConst::Level_ToStr(level)).Append("]", 1);
  header.Append("[", 1).Append(KelMatTraceConst::Name_ToStr(name)).Append("]", 1);
  if (!file.IsNull()) {
    header.Append("[", 1).Append(PymSysPath(file).GetName(nullptr).ToString(nullptr));
    if (line > 0) {
      KelUnicodeString number;
      number.BuildFromNum(line, "%d");
      header.Append(":", 1).Append(number);
    }
    header.Append("]", 1);
  }
  header.Append(" : ", 3);
  return header;
}
