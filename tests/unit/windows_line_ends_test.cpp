// The trace file is opened in binary mode: on Windows a text-mode stream would
// write CR LF for every line feed.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ChildProcess.h"
#include "KelMatTrace.h"
#include "TraceEnvironment.h"

namespace {

using kelmat_test::ReadFile;
using kelmat_test::TempDir;

TEST(WindowsLineEnds, TraceFileHoldsSingleLineFeeds) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  {
    // What the check below would see if the file were opened as text.
    std::ofstream text(file);
    text << "line\n";
  }
  ASSERT_EQ(ReadFile(file), "line\r\n");

  kelmat_test::ScopedTracing tracing("1", nullptr, file.c_str());
  {
    KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
    trace.Log("C:\\src\\material\\Shading.cpp", 120) << "first" << std::endl;
    trace << "second\n\n";
    trace.BeginMultiLine();
    trace << "block\r\nkept as written\n";
    trace.EndMultiLine();
    trace << "left open";
  }
  tracing.Set(nullptr);  // closes the file
  EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value_or("")),
            "[TIME][INFO][MAT_VISU][Shading.cpp:120] : first\n"
            "[TIME][INFO][MAT_VISU] : second\n"
            "[TIME][INFO][MAT_VISU] : block\r\n"
            "    kept as written\n"
            "[TIME][INFO][MAT_VISU] : left open\n");
}

}  // namespace
#endif
