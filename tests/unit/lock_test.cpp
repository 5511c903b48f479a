// The library's lock among the threads of a process: a handler that waits
// for it is served before the threads that ask after it, and a fork() made
// by the thread that holds it goes ahead. Each case runs in a child process
// of its own, whose driver watches its threads through the kernel: a thread
// asleep waiting for the lock shows there at once, without a timeout.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "ChildProcess.h"

#if defined(__linux__)
namespace {

using kelmat_test::RunChild;

TEST(Lock, AThreadThatAsksWhileAHandlerWaitsStepsAsideUntilTheHandlerHasIt) {
  // A thread holds the lock while the main thread's SIGTERM handler waits
  // for it; a third thread that asks for it meanwhile must not queue up
  // beside the handler, as a busy writer that takes the lock again at once
  // would keep the handler waiting past its deadline: it steps aside and
  // asks again until the handler has had the lock.
  kelmat_test::TempDir dir;
  const auto r = RunChild(HANDOFF_DRIVER_PATH, {"handler-waits"},
                          {{"KelMatTrace", "1"}, {"KelMatTraceOut", dir.File("trace.txt")}});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "the asker stepped aside\n");
}

TEST(Lock, AForkByTheThreadThatHoldsTheLockGoesAhead) {
  // A stream of the application's whose buffer forks: fork() runs inside
  // the library's section, and must not wait for the lock its own thread
  // holds.
  kelmat_test::TempDir dir;
  const auto r = RunChild(HANDOFF_DRIVER_PATH, {"fork-in-section"},
                          {{"KelMatTrace", "1"}, {"KelMatTraceOut", dir.File("trace.txt")}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "forked\n");
}

}  // namespace
#endif
