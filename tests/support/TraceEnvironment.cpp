/*
 * Guards that change process-wide state for a test and put it back on destruction: environment
 * variables, the time zone, the tracing setup and the time-stamp switch. Each constructor saves
 * the old state before overwriting it, so nested guards must end in reverse order. An absent
 * variable is kept as std::nullopt, distinct from an empty one.
 */
#include "TraceEnvironment.h"

#include <cstdlib>
#include <ctime>

#include "ChildProcess.h"
#include "KelEnv.h"
#include "KelMatTracePrivate.h"
#include "KelMatTraceTestAccess.h"

namespace kelmat_test {
namespace {

std::optional<std::string> Get(const char* name) {
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer getenv returned.
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Not KelPutEnv(): it removes a variable set to an empty value, and a guard
// must put back exactly what it found.
void Put(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
  // An empty value removes the variable here; Windows keeps no empty ones.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

std::optional<std::string> Optional(const char* value) {
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The C library caches the zone, so a changed TZ needs this call to take effect reliably.
void ApplyZone() {
#if defined(_WIN32)
  _tzset();
#else
  tzset();
#endif
}

constexpr const char kNames[] = "KelMatTrace";
constexpr const char kLevel[] = "KelMatTraceLvl";
constexpr const char kOutput[] = "KelMatTraceOut";

}  // namespace

ScopedEnvVar::ScopedEnvVar(const char* name, const char* value) : name_(name), saved_(Get(name)) {
  Set(value);
}

ScopedEnvVar::~ScopedEnvVar() { Put(name_, saved_); }

// Leaves saved_ alone, so after repeated calls the destructor still restores the value found at
// construction.
void ScopedEnvVar::Set(const char* value) { Put(name_, Optional(value)); }

ScopedZone::ScopedZone(const char* zone) : saved_(Get("TZ")) {
  Put("TZ", Optional(zone));
  ApplyZone();
}

ScopedZone::~ScopedZone() {
  Put("TZ", saved_);
  ApplyZone();
}

ScopedTracing::ScopedTracing(const char* names, const char* level, const char* output)
    : savedNames_(Get(kNames)), savedLevel_(Get(kLevel)), savedOutput_(Get(kOutput)) {
  Set(names, level, output);
}

ScopedTracing::~ScopedTracing() {
  Put(kNames, savedNames_);
  Put(kLevel, savedLevel_);
  // Writes "KelMatTraceOut" itself and reloads everything.
  KelMatTracePrivate::SetTraceOutputFile(savedOutput_ ? savedOutput_->c_str() : "");
}

long ScopedTracing::Set(const char* names, const char* level, const char* output) {
  // Names and level must be in place before the output call, whose reload reads them. Set("A",
  // nullptr, nullptr) removes the level variable and passes "" as output.
  Put(kNames, Optional(names));
  Put(kLevel, Optional(level));
  return KelMatTracePrivate::SetTraceOutputFile(output != nullptr ? output : "");
}

ScopedTimeStampOff::ScopedTimeStampOff(bool off) : saved_(KelMatTraceTestAccess::TimeStampOff()) {
  KelMatTraceTestAccess::SetTimeStampOff(off);
}

ScopedTimeStampOff::~ScopedTimeStampOff() { KelMatTraceTestAccess::SetTimeStampOff(saved_); }

std::string CoutCapture::TakeMasked() {
  std::string text = MaskTimes(captured_.str());
  // Emptied so that the next call returns only text captured since this one.
  captured_.str("");
  return text;
}

}  // namespace kelmat_test
