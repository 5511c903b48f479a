// The library loads into a process whose static thread-local block other
// modules used up, as hosts with many modules of initial-exec storage do: the
// library keeps no thread-local storage of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"

#if !defined(_WIN32)
namespace {

TEST(StaticTls, TheLibraryLoadsAfterOtherModulesTookTheStaticBlock) {
  struct Case {
    const char* what;
    const char* library;
    int exitCode;
    std::string lines;  // after "hogs=N", times masked
  };
  const Case cases[] = {
      // Proves the block used up: a module that asks for 8 bytes of it fails.
      {"a module of initial-exec storage", TLS_HOG_PROBE_PATH, 3,
       std::string(TLS_HOG_PROBE_PATH) + ": cannot allocate memory in static TLS block\n"},
      {"the library", KELMATLOGGER_PATH, 0,
       "[TIME][INFO][MAT_VISU] : from the main thread\n"
       "[TIME][INFO][MAT_VISU] : from a second thread\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{c.library, TLS_HOG_PATHS};
    // The block's spare room as the C library sizes it by default, whatever
    // the caller's environment asks.
    const auto r = kelmat_test::RunChild(
        TLS_DRIVER_PATH, args,
        {{"KelMatTrace", "1"}, {"GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=512"}});
    const size_t first = r.out.find('\n');
    ASSERT_NE(first, std::string::npos) << c.what;
    EXPECT_NE(r.out.substr(0, first), "hogs=0") << c.what;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(kelmat_test::MaskTimes(r.out.substr(first + 1)), c.lines) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

}  // namespace
#endif
