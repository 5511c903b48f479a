#include "ChildProcess.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "config/KelMatTraceEnv.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#else
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#endif

namespace kelmat_test {
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// Variable names are case-insensitive here, and CreateProcess wants the block
// sorted by the upper-case form of the names.
struct NameOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) <
             std::toupper(static_cast<unsigned char>(y));
    });
  }
};
#else
using NameOrder = std::less<std::string>;
#endif

// Where a child's standard output and error are kept until it has ended.
struct CaptureFiles {
  TempDir dir;
  const std::string out = dir.File("stdout");
  const std::string err = dir.File("stderr");
};

std::vector<std::string> BuildEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string, NameOrder> merged;
#if defined(_WIN32)
  char** entries = _environ;
#else
  char** entries = environ;
#endif
  for (char** e = entries; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=', 1);
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // A child starts from a tracing environment of its test's choosing, not
  // from whatever this process or the shell that started it holds.
  for (const char* tracing : KelMatTraceEnv::kAll) merged.erase(tracing);
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

#if !defined(_WIN32)
namespace {

// Starts `program` with its standard output and error going to `outPath` and
// `errPath`.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
            const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> envStrings = BuildEnvironment(env);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A child starts as if from a fresh shell, whatever this process was
    // given: an ignored or blocked signal survives exec, so a test binary run
    // as a background job (SIGINT ignored) or under nohup would hand it on,
    // and the library would then rightly leave that signal alone. Only
    // async-signal-safe calls between fork and exec.
    sigset_t none;
    sigemptyset(&none);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int s = 1; s < NSIG; ++s) sigaction(s, &byDefault, nullptr);  // SIGKILL, SIGSTOP refuse
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// What a child that ended with `status` left behind.
ChildResult Finished(int status, const std::string& outPath, const std::string& errPath) {
  ChildResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = ReadFile(outPath).value_or("");
  result.err = ReadFile(errPath).value_or("");
  return result;
}

ChildResult Collect(pid_t pid, const std::string& outPath, const std::string& errPath) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return Finished(status, outPath, errPath);
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvChanges& env) {
  const CaptureFiles capture;
  return Collect(Spawn(program, args, env, capture.out, capture.err), capture.out, capture.err);
}

ChildResult RunChildAndSignal(const std::string& program, const std::vector<std::string>& args,
                              const EnvChanges& env, int signal, const std::string& ready,
                              const std::function<void()>& beforeSignal) {
  const CaptureFiles capture;
  const pid_t pid = Spawn(program, args, env, capture.out, capture.err);
  for (int waited = 0; waited < 60000; ++waited) {
    if (ReadFile(capture.out).value_or("").compare(0, ready.size(), ready) == 0) {
      if (beforeSignal) beforeSignal();
      kill(pid, signal);
      return Collect(pid, capture.out, capture.err);
    }
    // A child that ends before it is ready is reported as it ended.
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return Finished(status, capture.out, capture.err);
    usleep(1000);
  }
  kill(pid, SIGKILL);
  return Collect(pid, capture.out, capture.err);
}
#else
namespace {

// One argument as the child's C runtime parses it back (CommandLineToArgvW
// rules): backslashes are literal except in front of a double quote.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

HANDLE OpenInheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvChanges& env) {
  const CaptureFiles capture;
  const std::string& outPath = capture.out;
  const std::string& errPath = capture.err;

  // "NAME=VALUE\0" entries, sorted, closed by an empty entry.
  std::string block;
  for (const std::string& entry : BuildEnvironment(env)) block.append(entry).push_back('\0');
  if (block.empty()) block.push_back('\0');
  block.push_back('\0');
  std::string commandLine = QuoteArgument(program);
  for (const std::string& arg : args) commandLine.append(" ").append(QuoteArgument(arg));

  const HANDLE in = OpenInheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = OpenInheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = OpenInheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::fflush(nullptr);
  const bool handles =
      in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE;
  bool started = false;
  DWORD error = handles ? 0 : GetLastError();
  // Under Wine, with many tests starting processes at once, a start now and
  // then fails for want of a resource a moment later free: tried again, a
  // few times, before the test is failed.
  for (int attempt = 0; handles && !started && attempt < 4; ++attempt) {
    if (attempt != 0) Sleep(50 * attempt);
    started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                             block.data(), nullptr, &startup, &process) != 0;
    if (!started) error = GetLastError();
  }
  // The child holds its own copies; the files must be closed here before they
  // are read and removed.
  for (const HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started) {
    throw std::runtime_error("CreateProcess failed for " + program + " (error " +
                             std::to_string(error) + (handles ? ")" : ", opening its files)"));
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  ChildResult result;
  result.exitCode = static_cast<int>(code);
  result.out = ReadStandardStream(outPath);
  result.err = ReadStandardStream(errPath);
  return result;
}
#endif

TempDir::TempDir() {
  static int counter = 0;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::ostringstream name;
    name << "kelmat-test-" << std::rand() << "-" << ++counter;
    const fs::path candidate = base / name.str();
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string ReadStandardStream(const std::string& path) {
  std::string bytes = ReadFile(path).value_or("");
#if defined(_WIN32)
  // Not a text-mode read: that would also stop at the first Ctrl-Z byte.
  size_t kept = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    bytes[kept++] = bytes[i];
  }
  bytes.resize(kept);
#endif
  return bytes;
}

std::string MaskTimes(const std::string& text) {
  static const std::regex stamp(R"(\[\d\d/\d\d/\d\d@\d\d:\d\d:\d\d\])");
  static const std::regex milliseconds(R"(\[\d\d/\d\d/\d\d@\d\d:\d\d:\d\d\.\d\d\d\])");
  return std::regex_replace(std::regex_replace(text, milliseconds, "[TIME.mmm]"), stamp, "[TIME]");
}

}  // namespace kelmat_test
