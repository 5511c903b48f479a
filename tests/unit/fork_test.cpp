// fork() while a line is open. The child gets a copy of everything: the open
// line, and the text the trace file's stream still holds in its buffer; parent
// and child share the file offset. A child that exits normally therefore
// writes its copy of the buffered text and ends its copy of the open line; a
// child that leaves with _exit() (or exec) writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"

#if !defined(_WIN32)
namespace {

using kelmat_test::EnvChanges;
using kelmat_test::RunChild;

const std::string kBeforeFork =
    "[][INFO][MAT_VISU][Fork.cpp:1] : written before fork\n"
    "[][INFO][MAT_VISU][Fork.cpp:2] : open at fork";

TEST(Fork, ChildThatExitsNormallyRepeatsTheFileBufferAndEndsItsCopyOfTheLine) {
  // The driver flushes the C streams before fork(), as careful applications
  // do. That empties the standard output's buffer, but the trace file's
  // buffer belongs to the library and is copied into the child unwritten.
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  struct Case {
    std::vector<std::string> args;
    const char* output;  // null: standard output
    std::string expected;
  };
  const Case cases[] = {
      // The parent waits for the child, so the child's copy lands first.
      {{"exit"}, file.c_str(), kBeforeFork + ", child\n" + kBeforeFork + ", parent\n"},
      {{"exit"}, nullptr, kBeforeFork + ", child\n, parent\n"},
      {{"_exit"}, file.c_str(), kBeforeFork + ", parent\n"},
      {{"_exit"}, nullptr, kBeforeFork + ", parent\n"},
      // A control call that keeps the file writes out its ended lines: only
      // the open line is left in the buffer, and each process ends its own
      // copy of it.
      {{"exit", "flush"},
       file.c_str(),
       kBeforeFork + ", child\n[][INFO][MAT_VISU][Fork.cpp:2] : open at fork, parent\n"},
  };
  for (const Case& c : cases) {
    EnvChanges env{{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", "1"}};
    if (c.output != nullptr) env["KelMatTraceOut"] = c.output;
    std::vector<std::string> args{"fork"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunChild(HOSTILE_DRIVER_PATH, args, env);
    const std::string where = args[1] + (args.size() > 2 ? " after a flush" : "") +
                              (c.output ? " to a file" : " to stdout");
    EXPECT_EQ(r.exitCode, 0) << where;
    EXPECT_EQ(r.err, "") << where;
    EXPECT_EQ(c.output ? kelmat_test::ReadFile(c.output).value_or("") : r.out, c.expected) << where;
  }
}

TEST(Threads, ChildrenForkedWhileOtherThreadsTraceCanTraceAndExit) {
  // A child has only the thread that forked. Had another thread held the
  // library's lock at the fork, the child's trace line, and its exit, which
  // writes out its copy of the file's buffer, would wait for it for ever.
  // Other threads' headers read the environment without the lock, each
  // marking its thread meanwhile; a child's control call waits until none is
  // marked, which in a child that kept the marks of those threads is never.
  // In a long environment the forks come while headers read it.
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"long-environment"}}) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    std::vector<std::string> args = {"200", file};
    args.insert(args.end(), mode.begin(), mode.end());
    const auto r =
        RunChild(FORK_DRIVER_PATH, args, {{"KelMatTrace", "1"}, {"KelMatTraceOut", file}});
    EXPECT_EQ(r.exitCode, 0) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
    EXPECT_EQ(r.out, "hung=0 failed=0 broken=0 missing=0 children=100\n") << args.back();
  }
}

}  // namespace
#endif
