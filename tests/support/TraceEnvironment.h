#ifndef KelMatTestTraceEnvironment_h
#define KelMatTestTraceEnvironment_h

#include <iostream>
#include <optional>
#include <sstream>
#include <string>

// Guards for what a test changes in its own process: environment variables,
// the library's configuration, the time-stamp switch and std::cout. Each puts
// back what was there when it goes, so the tests pass in any order and in one
// process (abseil's ScopedMinLogLevel does the same for its log level).
namespace kelmat_test {

// Sets (or, with null, removes) one environment variable while it lives.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

  // Sets the variable again (null removes it); the destructor still puts
  // back the value found at construction.
  void Set(const char* value);

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// TZ as given while it lives, applied with tzset() both ways.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Headers without the time stamp (`off`) or with it while it lives, as
// "MAT_NO_TIME_TRACE" present or absent at load would give them.
class ScopedTimeStampOff {
 public:
  explicit ScopedTimeStampOff(bool off = true);
  ~ScopedTimeStampOff();
  ScopedTimeStampOff(const ScopedTimeStampOff&) = delete;
  ScopedTimeStampOff& operator=(const ScopedTimeStampOff&) = delete;

 private:
  bool saved_;
};

// The three tracing variables ("KelMatTrace", "KelMatTraceLvl",
// "KelMatTraceOut") as a test wants them, and the library's configuration
// reloaded from them the way a control call does. When it goes, the three
// are put back as they were before it, whatever the test or the control
// functions wrote meanwhile, and the configuration is reloaded again, which
// also closes a trace file the test opened. Declare it after a TempDir that
// holds the trace file. Headers carry the time stamp while it lives, whatever
// "MAT_NO_TIME_TRACE" said when this process loaded the library; a
// ScopedTimeStampOff declared after it takes the stamp away.
class ScopedTracing {
 public:
  explicit ScopedTracing(const char* names = nullptr, const char* level = nullptr,
                         const char* output = nullptr);
  ~ScopedTracing();
  ScopedTracing(const ScopedTracing&) = delete;
  ScopedTracing& operator=(const ScopedTracing&) = delete;

  // Sets the three variables (null removes one) and reloads; returns what the
  // reloading control call returned.
  long Set(const char* names, const char* level = nullptr, const char* output = nullptr);

 private:
  std::optional<std::string> savedNames_;
  std::optional<std::string> savedLevel_;
  std::optional<std::string> savedOutput_;
  ScopedTimeStampOff stamps_{false};
};

// Captures what is written to std::cout while it lives. Streams bound to
// std::cout keep the object and so write into the capture too.
class CoutCapture {
 public:
  CoutCapture() : saved_(std::cout.rdbuf(&captured_)) {}
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  std::string Text() const { return captured_.str(); }
  // The text so far, with "[TIME]" for every time stamp; then starts afresh.
  std::string TakeMasked();

 private:
  std::stringbuf captured_;
  std::streambuf* saved_;
};

}  // namespace kelmat_test

#endif
