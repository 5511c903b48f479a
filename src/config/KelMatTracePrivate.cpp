#include "KelMatTracePrivate.h"

#include "KelEnv.h"
#include "config/KelMatTraceCrash.h"
#include "config/KelMatTraceEnv.h"
#include "config/KelMatTraceOutput.h"
#include "platform/KelMatTraceLock.h"
#include "platform/KelMatTraceTime.h"

namespace KelMatTracePrivate {
namespace {

// The environment is the single source of truth: write the variable, then
// reload everything from the environment. A trace file that could not be
// opened is the one failure a caller hears of; the router has already written
// its error line.
long Apply(const char* variable, const KelUnicodeString& value, KelMatTraceOutput::FileMode mode) {
  KelUnicodeString assignment(variable);
  assignment.Append("=", 1).Append(value);
  // The library's own reads of the environment never run beside this write:
  // the settings' hold the lock, TZ at each header waits for the write or
  // takes the lock.
  const KelMatTraceLock::Guard guard;
  {
    const KelMatTraceTime::EnvironmentWrite write;
    KelPutEnv(assignment.ConvertToChar());
  }
  return KelMatTraceOutput::Instance().Reload(mode) ? 0 : -1;
}

}  // namespace

long SetActiveTraceLevel(KelMatTraceConst::Level level) {
  return Apply(KelMatTraceEnv::kTraceLevel, KelMatTraceConst::Level_ToStr(level),
               KelMatTraceOutput::FileMode::KeepIfSamePath);
}

long SetActiveTraceNames(unsigned char enable) {
  return Apply(KelMatTraceEnv::kTraceNames, enable != 0 ? "1" : "",
               KelMatTraceOutput::FileMode::KeepIfSamePath);
}

long SetActiveTraceNames(unsigned char enable, const std::list<KelMatTraceConst::Name>& names) {
  KelUnicodeString value;
  if (enable != 0 && names.empty()) value = "1";
  if (enable != 0) {
    for (const KelMatTraceConst::Name name : names) {
      value.Append(KelMatTraceConst::Name_ToStr(name)).Append(" ", 1);
    }
  }
  return Apply(KelMatTraceEnv::kTraceNames, value, KelMatTraceOutput::FileMode::KeepIfSamePath);
}

long FlushTraceFile() { return KelMatTraceOutput::Instance().WriteOutEndedLines() ? 0 : -1; }

void WriteTraceFileFromHandler() { KelMatTraceCrash::WriteForApplicationHandler(); }

long SetTraceOutputFile(const KelUnicodeString& path) {
  return Apply(KelMatTraceEnv::kTraceOutput, path, KelMatTraceOutput::FileMode::Reopen);
}

}  // namespace KelMatTracePrivate
