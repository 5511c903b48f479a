#ifndef KelMatTestChildProcess_h
#define KelMatTestChildProcess_h

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmat_test {

// What a finished child process left behind.
struct ChildResult {
  int exitCode = -1;  // the exit status, or -1 when it did not exit normally
                      // (on Windows a crash gives its exception code, below 0)
  int signal = 0;     // the signal that ended it, or 0 (always 0 on Windows)
  std::string out;    // everything it wrote to standard output (ReadStandardStream)
  std::string err;    // everything it wrote to standard error (ReadStandardStream)
};

// Environment changes for a child: a value sets the variable, std::nullopt
// removes it. The library's variables (KelMatTraceEnv::kAll: "KelMatTrace",
// "KelMatTraceLvl", "KelMatTraceOut", "MAT_NO_TIME_TRACE", "KelMatTraceFlush",
// "KelMatTraceHeader", "KelMatTraceAppend") are never inherited: a child has those the test names
// here, and no others. Everything else (TZ, PATH...) is inherited from this process.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program` with `args`, waits for it and returns its output. Standard
// input is empty.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvChanges& env = {});

#if !defined(_WIN32)
// Like RunChild, but sends the child `signal` as soon as its standard output
// begins with `ready`, right after calling `beforeSignal` (when given). A
// child that never gets there is killed after a minute.
ChildResult RunChildAndSignal(const std::string& program, const std::vector<std::string>& args,
                              const EnvChanges& env, int signal,
                              const std::string& ready = "ready\n",
                              const std::function<void()>& beforeSignal = {});
#endif

// A fresh directory, removed with its content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// The whole content of a file, or std::nullopt when it does not exist.
std::optional<std::string> ReadFile(const std::string& path);

// What a program wrote to standard output or standard error, kept in the file
// `path` (empty when there is none). Windows makes both text streams, whose C
// runtime writes CR LF for every line feed: there each CR LF is given back as
// the program's line feed. Elsewhere the bytes are returned as they are. Trace
// files are binary on every system: read them with ReadFile.
std::string ReadStandardStream(const std::string& path);

// Replaces every time stamp "[MM/DD/YY@HH:MM:SS]" by "[TIME]", and every
// "[MM/DD/YY@HH:MM:SS.mmm]" by "[TIME.mmm]", so that texts with real time
// stamps can be compared byte for byte.
std::string MaskTimes(const std::string& text);

}  // namespace kelmat_test

#endif
