// The trace file's handle stays in this process: a child process started
// with inherited handles (as RunChild starts every one) does not get it.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ChildProcess.h"
#include "KelMatTrace.h"
#include "TraceEnvironment.h"
#include "platform/KelMatTraceWindows.h"

namespace {

using kelmat_test::TempDir;

struct Handles {
  int inheritable = 0;
  int kept = 0;
};

// Counts this process's handles that are open on the file `like` is open on,
// by whether CreateProcess would hand them to a child. Handle values are
// multiples of four, and a test process has far fewer than this.
Handles HandlesOnFileOf(HANDLE like) {
  BY_HANDLE_FILE_INFORMATION wanted{};
  if (!GetFileInformationByHandle(like, &wanted)) return {};
  Handles found;
  for (uintptr_t value = 4; value < (1u << 16); value += 4) {
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags) || GetFileType(handle) != FILE_TYPE_DISK) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) ||
        info.dwVolumeSerialNumber != wanted.dwVolumeSerialNumber ||
        info.nFileIndexHigh != wanted.nFileIndexHigh || info.nFileIndexLow != wanted.nFileIndexLow)
      continue;
    ((flags & HANDLE_FLAG_INHERIT) != 0 ? found.inheritable : found.kept) += 1;
  }
  return found;
}

TEST(WindowsHandles, TheTraceFileIsNotInheritedByChildProcesses) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  kelmat_test::ScopedTracing tracing("1", nullptr, file.c_str());
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  trace << "the file is open" << std::endl;

  // A handle of the test's own on the same file, made inheritable: it is the
  // one handle the count may find so.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE own = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  const Handles found = HandlesOnFileOf(own);
  CloseHandle(own);
  EXPECT_EQ(found.inheritable, 1);
  EXPECT_GE(found.kept, 1);  // the library's
}

}  // namespace
#endif
