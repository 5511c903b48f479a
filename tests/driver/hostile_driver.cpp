// An application that treats the library badly: outputs that fail or cannot
// be opened, huge and odd texts, storms of control calls, fork, and a standard
// output that throws. Each scenario must end with a normal exit; what it wrote
// is checked by the caller.
//
//   hostile_driver switch <path> <recovery path> <as-nobody: 0|1>
//   hostile_driver names-1mib
//   hostile_driver bytes
//   hostile_driver long-line <megabytes>
//   hostile_driver storm <file> <bad path> <log|no-log>
//   hostile_driver fork <exit|_exit> [flush]
//   hostile_driver throwing-cout <bad path>
//   hostile_driver error-then-_exit <bad path>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "KelEnv.h"
#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"

namespace {

using namespace KelMatTraceConst;

constexpr int kSwitchLines = 2000;  // far more than any stream buffer holds

// The output changes to `path`, which may fail in any way; then tracing must
// carry on and recover once a good file is named.
int Switch(const char* path, const char* recovery, bool asNobody) {
  vtrace::info.Log("Hostile.cpp", 1) << "before" << std::endl;
#if !defined(_WIN32)
  // Root writes through file permissions; another user sees a read-only file
  // as read-only.
  if (asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
#else
  (void)asNobody;
#endif
  KelMatTracePrivate::SetTraceOutputFile(path);
  for (int i = 0; i < kSwitchLines; ++i) {
    vtrace::info.Log("Hostile.cpp", 2) << "after " << i << std::endl;
  }
  KelMatTracePrivate::SetTraceOutputFile(recovery);
  vtrace::info.Log("Hostile.cpp", 3) << "recovered" << std::endl;
  return 0;
}

// A megabyte of "KelMatTrace": thousands of tokens, most of them garbage, the
// wanted names buried in the middle and at the very end.
int NamesOneMebibyte() {
  std::string names = "KelMatTrace=";
  const std::string garbage[] = {"garbage", "\x01\x7f\xff\xfe", "MAT_VISUx", "mat_cache", "", "=="};
  for (int i = 0; names.size() < (1u << 20); ++i) {
    names += i == 40000 ? "MAT_QRVN" : garbage[i % 6];
    names += ' ';
  }
  names += "Material";
  KelPutEnv(names.c_str());
  KelMatTracePrivate::SetActiveTraceLevel(WARNING);
  const Name probes[] = {MAT_QRVN, Material, MAT_VISU, MAT_CACHE};
  for (const Name name : probes) {
    for (const Level level : {INFO, WARNING}) {
      std::printf("%s %s=%d\n", Name_ToStr(name), Level_ToStr(level),
                  KelMatTrace(name, level).IsActive() ? 1 : 0);
    }
  }
  return 0;
}

// Every byte value but the line feed, written three ways.
int Bytes() {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    if (b != '\n') all += static_cast<char>(b);
  }
  vtrace::info.Log("Bytes.cpp", 1) << all << '\n';
  vtrace::info.Log("Bytes.cpp", 2).write(all.data(), static_cast<std::streamsize>(all.size()))
      << '\n';
  vtrace::info.Log("Bytes.cpp", 3);
  for (const char c : all) vtrace::info.put(c);
  vtrace::info << '\n';
  return 0;
}

// One line of `megabytes` MiB with no line feed: the library ends it at exit.
int LongLine(int megabytes) {
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  vtrace::info.Log("Long.cpp", 1);
  for (int i = 0; i < megabytes; ++i) {
    if (i % 2 == 0) {
      vtrace::info << chunk;
    } else {
      vtrace::info.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  return 0;
}

// 10,000 control calls while traces keep writing whole lines. Without Log the
// traces keep the binding they got when built, through every reload.
int Storm(const char* file, const char* bad, bool withLog) {
  std::unique_ptr<KelMatTrace> late;
  for (int i = 0; i < 10000; ++i) {
    switch (i % 6) {
      case 0:
        KelMatTracePrivate::SetTraceOutputFile(file);
        break;
      case 1:
        KelMatTracePrivate::SetTraceOutputFile("");
        break;
      case 2:
        KelMatTracePrivate::SetTraceOutputFile(bad);
        break;
      case 3:
        KelMatTracePrivate::SetActiveTraceNames(0);
        break;
      case 4:
        KelMatTracePrivate::SetActiveTraceNames(1, {MAT_VISU, MAT_CACHE});
        break;
      case 5:
        KelMatTracePrivate::SetActiveTraceLevel(i % 4 == 1 ? ERROR : INFO);
        break;
    }
    if (i % 7 == 0) late = std::make_unique<KelMatTrace>(MAT_VISU, ERROR);
    if (withLog) {
      vtrace::info.Log("Storm.cpp", i);
      late->Log("Storm.cpp", i);
    }
    vtrace::info << "storm " << i << '\n';
    *late << "late storm " << i << std::endl;
  }
  return 0;
}

#if !defined(_WIN32)
// fork() with a line open on the trace file and text still in its buffer;
// with `flushFirst`, a control call that keeps the file flushes it first.
int Fork(bool childExits, bool flushFirst) {
  vtrace::info.Log("Fork.cpp", 1) << "written before fork" << std::endl;
  vtrace::info.Log("Fork.cpp", 2) << "open at fork";
  if (flushFirst) KelMatTracePrivate::SetActiveTraceNames(1);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 4;
  if (pid == 0) {
    vtrace::info << ", child";
    if (!childExits) _exit(0);
    std::exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  vtrace::info << ", parent";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5;
}

// std::cout with its exception mask set, on a standard output that fails.
int ThrowingCout(const char* bad) {
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0 || dup2(full, 1) < 0) return 6;
  std::cout.exceptions(std::ios::badbit | std::ios::failbit);
  try {
    KelMatTracePrivate::SetTraceOutputFile(bad);  // error line on std::cout
    KelMatTracePrivate::SetTraceOutputFile("");
    const std::string text(10000, 't');
    for (int i = 0; i < 10; ++i) vtrace::info.Log("Cout.cpp", i) << text << std::endl;
    std::fprintf(stderr, "survived, trace bad=%d\n", vtrace::info.bad() ? 1 : 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "escaped: %s\n", e.what());
  }
  return 0;
}
#endif

// The error line for a file that cannot be opened, then an exit that flushes
// nothing: the line must already be on standard output.
int ErrorThenQuickExit(const char* bad) {
  KelMatTracePrivate::SetTraceOutputFile(bad);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const auto arg = [&](int i) { return argc > i ? argv[i] : ""; };
  if (what == "switch") return Switch(arg(2), arg(3), std::strcmp(arg(4), "1") == 0);
  if (what == "names-1mib") return NamesOneMebibyte();
  if (what == "bytes") return Bytes();
  if (what == "long-line") return LongLine(std::atoi(arg(2)));
  if (what == "storm") return Storm(arg(2), arg(3), std::strcmp(arg(4), "log") == 0);
  if (what == "error-then-_exit") return ErrorThenQuickExit(arg(2));
#if !defined(_WIN32)
  if (what == "fork")
    return Fork(std::strcmp(arg(2), "exit") == 0, std::strcmp(arg(3), "flush") == 0);
  if (what == "throwing-cout") return ThrowingCout(arg(2));
#endif
  std::fprintf(stderr, "unknown scenario '%s'\n", what.c_str());
  return 2;
}
