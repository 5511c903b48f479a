#ifndef KelMatTestTraceEnvironment_h
#define KelMatTestTraceEnvironment_h

#include <iostream>
#include <sstream>
#include <string>

#include "KelEnv.h"
#include "KelMatTracePrivate.h"

namespace kelmat_test {

// Sets the three tracing variables as given (null removes one) and reloads
// the library's configuration from them, the way a control call does.
inline void ConfigureTracing(const char* names, const char* level = nullptr,
                             const char* output = nullptr) {
  const auto put = [](const std::string& name, const char* value) {
    KelPutEnv((name + "=" + (value != nullptr ? value : "")).c_str());
  };
  put("KelMatTrace", names);
  put("KelMatTraceLvl", level);
  // SetTraceOutputFile writes "KelMatTraceOut" itself and reloads everything.
  KelMatTracePrivate::SetTraceOutputFile(output != nullptr ? output : "");
}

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
