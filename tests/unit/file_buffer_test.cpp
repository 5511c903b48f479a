// The trace file's buffer against std::filebuf: the same operations give the
// same bytes, the same results, and reach the disk at the same moments.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ChildProcess.h"
#include "platform/KelMatTraceFileBuffer.h"

namespace {

using kelmat_test::ReadFile;

std::uintmax_t SizeOnDisk(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(FileBuffer, RandomWritesMatchTheStandardFileBuffer) {
  kelmat_test::TempDir dir;
  std::mt19937 random(12);
  for (int round = 0; round < 20; ++round) {
    const std::string ours = dir.File("ours" + std::to_string(round));
    const std::string theirs = dir.File("theirs" + std::to_string(round));
    KelMatTraceFileBuffer buffer;
    std::filebuf reference;
    ASSERT_TRUE(buffer.Open(ours.c_str()));
    ASSERT_NE(reference.open(theirs, std::ios::out | std::ios::trunc | std::ios::binary), nullptr);
    for (int step = 0; step < 300; ++step) {
      const int what = static_cast<int>(random() % 10);
      if (what < 5) {
        const char c = static_cast<char>('a' + random() % 26);
        ASSERT_EQ(buffer.sputc(c), reference.sputc(c));
      } else if (what < 9) {
        // Short runs, runs near the 1 KiB bound and ones longer than the area.
        const size_t lengths[] = {random() % 64, 1000 + random() % 50, random() % 10000};
        const std::string run(lengths[random() % 3], static_cast<char>('A' + step % 26));
        ASSERT_EQ(buffer.sputn(run.data(), static_cast<std::streamsize>(run.size())),
                  reference.sputn(run.data(), static_cast<std::streamsize>(run.size())));
      } else {
        ASSERT_EQ(buffer.pubsync(), reference.pubsync());
      }
      // The C runtime of Windows gives filebuf a smaller area: only the bytes
      // are compared there.
      if (BUFSIZ == 8192) {
        ASSERT_EQ(SizeOnDisk(ours), SizeOnDisk(theirs)) << "round " << round << " step " << step;
      }
    }
    EXPECT_TRUE(buffer.Close());
    reference.close();
    EXPECT_EQ(ReadFile(ours), ReadFile(theirs)) << "round " << round;
  }
}

TEST(FileBuffer, OpeningEmptiesTheFileAndAClosedBufferTakesNothing) {
  kelmat_test::TempDir dir;
  const std::string path = dir.File("trace.txt");
  { std::ofstream(path, std::ios::binary) << "old text that must go"; }
  KelMatTraceFileBuffer buffer;
  EXPECT_EQ(buffer.sputc('x'), std::char_traits<char>::eof());
  EXPECT_EQ(buffer.sputn("abc", 3), 0);
  EXPECT_EQ(buffer.pubsync(), -1);
  ASSERT_TRUE(buffer.Open(path.c_str()));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(buffer.sputn("new\n", 4), 4);
  EXPECT_TRUE(buffer.Close());
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(buffer.sputc('x'), std::char_traits<char>::eof());
  EXPECT_FALSE(buffer.Open(dir.Path().c_str()));  // a directory
  EXPECT_FALSE(buffer.IsOpen());
}

// What the crash handler does with the buffer before its own line.
void WriteTail(KelMatTraceFileBuffer& buffer, const std::string& line) {
  buffer.WriteOutFromHandler();
  buffer.EndOpenLineFromHandler();
  buffer.WriteFromHandler(line.data(), line.size());
}

TEST(FileBuffer, TheHandlerWritesTheBufferEndsTheLineAndDropsTheNextLineFeed) {
  kelmat_test::TempDir dir;
  const std::string path = dir.File("trace.txt");
  KelMatTraceFileBuffer buffer;
  ASSERT_TRUE(buffer.Open(path.c_str()));
  buffer.sputn("ended\nopen", 10);
  const std::string line = "signal line\n";
  WriteTail(buffer, line);
  EXPECT_EQ(ReadFile(path), "ended\nopen\nsignal line\n");
  // A process that goes on: nothing is written twice, and the line feed that
  // would have ended the open line is not repeated.
  buffer.sputc('\n');
  buffer.sputn("next\n", 5);
  WriteTail(buffer, line);
  EXPECT_TRUE(buffer.Close());
  EXPECT_EQ(ReadFile(path), "ended\nopen\nsignal line\nnext\nsignal line\n");
}

}  // namespace
