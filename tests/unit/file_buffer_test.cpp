// The hand-off of trace text to the trace file: what reaches the disk and
// when (whole lines, all of them, in order), also when the kernel takes only
// part of a write, interrupts it, or refuses it; and what a handler writes of
// the area and of its thread's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ChildProcess.h"
#include "WriteHook.h"
#include "foundations/KelMatTraceCopy.h"
#include "platform/KelMatTraceHandOff.h"
#include "platform/KelMatTraceLock.h"

#if !defined(_WIN32)
// While armed, the next array freed is spoilt first, as a freed block's first
// bytes become the heap's own pointers, and then SIGUSR1 is raised: a
// handler that runs right after a line's old memory is freed.
namespace {
volatile bool spoilNextFree = false;
}

// Arrays come from malloc(), so that every one this replacement frees is its
// own (the sanitizers check that allocation and release match).
void* operator new[](std::size_t size) {
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}

void operator delete[](void* block) noexcept {
  if (spoilNextFree && block != nullptr) {
    spoilNextFree = false;
    std::memset(block, '#', 16);
    std::free(block);
    raise(SIGUSR1);
    return;
  }
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept { operator delete[](block); }
#endif

namespace {

using kelmat_test::ReadFile;

std::string OnDisk(const std::string& path) { return ReadFile(path).value_or(""); }

// Bytes that differ from their neighbours, so that a piece written twice or
// out of place shows in the file.
std::string Text(size_t length, unsigned seed) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

// What the kernel does with the writes (WriteHook.h). Windows writes with
// WriteFile, which the hook does not see: there only the kernel as it is
// remains.
struct Kernel {
  const char* what;
  kelmat_test::WriteLimits limits;
};

const Kernel kKernels[] = {
    {"whole writes", {}},
#if !defined(_WIN32)
    {"at most 3,000 bytes a call", {3000}},
    {"at most 7 bytes a call", {7}},
    {"every other call interrupted", {SIZE_MAX, 2, EINTR}},
#endif
};

#if !defined(_WIN32)
using Limits = kelmat_test::ScopedWriteLimits;
#else
struct Limits {
  explicit Limits(const kelmat_test::WriteLimits&) {}
  long Cut() const { return 0; }
};
#endif

// Puts `text` into the file as a trace stream writing at once does: in
// pieces that end at each line feed.
void PutAsAStreamDoes(KelMatTraceFileBuffer& file, const KelMatTraceLine* owner,
                      const std::string& text) {
  const KelMatTraceLock::Guard guard;
  size_t at = 0;
  while (at < text.size()) {
    const size_t newline = text.find('\n', at);
    const size_t stop = newline == std::string::npos ? text.size() : newline + 1;
    file.PutDirect(owner, text.data() + at, stop - at);
    at = stop;
  }
}

// Adds `text` to a collected line as a stream does, in runs cut after each
// line feed, and hands over what has ended after each run.
void CollectAsAStreamDoes(KelMatTraceFileStream& stream, KelMatTraceLine& line,
                          const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t stop = std::min(text.find('\n', at), text.size() - 1) + 1;
    {
      const KelMatTraceLine::Change change(line);
      line.Append(text.data() + at, stop - at);
    }
    KelMatTraceHandOff::HandOver(line, line.EndedSize(), stream);
    at = stop;
  }
}

TEST(FileBuffer, ShortCopiesWriteExactlyTheBytesOfMemcpy) {
  // The area's, a line's and a number's copies: every length up to past the
  // longest copied inline, from and to every alignment, between guard bytes.
  std::vector<char> source(200);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('!' + i % 90);
  for (size_t length = 0; length <= 130; ++length) {
    for (size_t from = 0; from < 8; ++from) {
      for (size_t to = 0; to < 8; ++to) {
        std::vector<char> own(160, '#');
        std::vector<char> plain(160, '#');
        KelMatTraceCopy::Short(own.data() + 8 + to, source.data() + from, length);
        std::memcpy(plain.data() + 8 + to, source.data() + from, length);
        ASSERT_EQ(own, plain) << "length " << length << ", from " << from << ", to " << to;
      }
    }
  }
  // With a bound, as the decimal text uses it.
  for (size_t length = 0; length <= 21; ++length) {
    char own[32] = {};
    char plain[32] = {};
    KelMatTraceCopy::Short<21>(own + 3, source.data(), length);
    std::memcpy(plain + 3, source.data(), length);
    ASSERT_EQ(std::memcmp(own, plain, sizeof own), 0) << "length " << length;
  }
}

TEST(FileBuffer, WhatReachesTheDiskIsEveryByteInOrderAndEndsAtALineEnd) {
  // Random lines, from a few bytes to longer than the area, put at once or
  // handed over from a collected line, with write-outs between: after each
  // step the file holds a prefix of all that was written that ends at a line
  // end, unless a line longer than the area is going out in pieces; no more
  // than the area is ever held back; at the close the file holds it all.
  kelmat_test::TempDir dir;
  for (const Kernel& kernel : kKernels) {
    std::mt19937 random(7);
    const Limits limits(kernel.limits);
    const std::string path = dir.File("trace.txt");
    KelMatTraceFileStream stream;
    KelMatTraceFileBuffer& file = stream.File();
    ASSERT_TRUE(file.Open(path.c_str()));
    KelMatTraceLine collected;
    collected.SetFile(&file);
    std::string all;
    size_t longest = 0;  // the longest line so far
    for (int step = 0; step < 400; ++step) {
      const size_t lengths[] = {random() % 80, 100 + random() % 900, random() % 12000};
      const size_t length = lengths[random() % 3 == 0 ? random() % 3 : 0];
      const std::string line = Text(length, static_cast<unsigned>(step)) + "\n";
      longest = std::max(longest, line.size());
      if (random() % 2 == 0) {
        PutAsAStreamDoes(file, nullptr, line);
      } else {
        {
          const KelMatTraceLine::Change change(collected);
          collected.Append(line.data(), line.size());
        }
        KelMatTraceHandOff::HandOver(collected, collected.Size(), stream);
      }
      all += line;
      if (random() % 7 == 0) {
        const KelMatTraceLock::Guard guard;
        EXPECT_TRUE(file.WriteOutEndedLines()) << kernel.what;
      }
      const std::string disk = OnDisk(path);
      ASSERT_EQ(all.compare(0, disk.size(), disk), 0) << kernel.what << ", step " << step;
      if (longest < KelMatTraceFileBuffer::kAreaSize) {
        ASSERT_TRUE(disk.empty() || disk.back() == '\n') << kernel.what << ", step " << step;
      }
      ASSERT_LE(all.size() - disk.size(), KelMatTraceFileBuffer::kAreaSize)
          << kernel.what << ", step " << step;
    }
    EXPECT_TRUE(file.Close()) << kernel.what;
    EXPECT_EQ(OnDisk(path), all) << kernel.what;
    if (kernel.limits.mostPerCall != SIZE_MAX || kernel.limits.failEvery != 0) {
      EXPECT_GT(limits.Cut(), 0) << kernel.what;
    }
  }
}

#if !defined(_WIN32)
TEST(FileBuffer, AFailedWriteLosesOnlyItsBytesAndTheNextWriteSaysHowMany) {
  // The disk is full for a while: what was to be written then is lost, each
  // flush says so, and once the disk takes text again one ERROR line says how
  // many bytes went and why, before the lines that follow. A file opened
  // afterwards starts clean.
  kelmat_test::TempDir dir;
  const std::string path = dir.File("trace.txt");
  KelMatTraceFileStream stream;
  KelMatTraceFileBuffer& file = stream.File();
  file.SetTimeStampOff(true);
  ASSERT_TRUE(file.Open(path.c_str()));
  PutAsAStreamDoes(file, nullptr, "before\n");
  {
    const KelMatTraceLock::Guard guard;
    ASSERT_TRUE(file.WriteOutEndedLines());
  }
  {
    kelmat_test::WriteLimits full;
    full.failEvery = 1;
    full.error = ENOSPC;
    const Limits limits(full);
    PutAsAStreamDoes(file, nullptr, "lost one\nlost two\n");
    const KelMatTraceLock::Guard guard;
    EXPECT_FALSE(file.WriteOutEndedLines());
    PutAsAStreamDoes(file, nullptr, "lost three\n");
    EXPECT_FALSE(file.WriteOutEndedLines());
  }
  PutAsAStreamDoes(file, nullptr, "after\n");
  {
    const KelMatTraceLock::Guard guard;
    EXPECT_TRUE(file.WriteOutEndedLines());
  }
  EXPECT_EQ(OnDisk(path), "before\n[][ERROR][MAT_VISU] : 29 bytes of trace lost: " +
                              std::string(std::strerror(ENOSPC)) + "\nafter\n");
  ASSERT_TRUE(file.Open(dir.File("next.txt").c_str()));
  PutAsAStreamDoes(file, nullptr, "clean\n");
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(OnDisk(dir.File("next.txt")), "clean\n");
}
#endif

TEST(FileBuffer, OpeningEmptiesOrContinuesTheFileAndAClosedBufferTakesNothing) {
  kelmat_test::TempDir dir;
  const std::string path = dir.File("trace.txt");
  { std::ofstream(path, std::ios::binary) << "old text\n"; }
  KelMatTraceFileBuffer buffer;
  EXPECT_EQ(buffer.sputc('x'), std::char_traits<char>::eof());
  EXPECT_EQ(buffer.sputn("abc", 3), 0);
  EXPECT_EQ(buffer.pubsync(), -1);
  ASSERT_TRUE(buffer.Open(path.c_str(), true));
  EXPECT_EQ(buffer.sputn("kept\n", 5), 5);
  EXPECT_TRUE(buffer.Close());
  EXPECT_EQ(OnDisk(path), "old text\nkept\n");
  ASSERT_TRUE(buffer.Open(path.c_str()));
  EXPECT_EQ(OnDisk(path), "");
  EXPECT_EQ(buffer.sputn("new\n", 4), 4);
  EXPECT_TRUE(buffer.Close());
  EXPECT_EQ(OnDisk(path), "new\n");
  EXPECT_EQ(buffer.sputc('x'), std::char_traits<char>::eof());
  EXPECT_FALSE(buffer.Open(dir.Path().c_str()));  // a directory
  EXPECT_FALSE(buffer.IsOpen());
}

#if !defined(_WIN32)
TEST(FileBuffer, ALineCollectedWhileAnotherIsOpenInTheAreaGoesBeforeItOnceThereAreThreads) {
  // A line written at once is open at the area's end when another line,
  // collected, is handed over: once the process has a second thread, the
  // collected one goes first, and the open one, continued later from its own
  // collected text, stays whole. With one thread, the collected text goes
  // where it would have gone character by character: after the open one.
  // Each row in a child process, as a thread cannot be undone.
  struct Row {
    bool threads;
    const char* file;
  };
  const Row rows[] = {
      {true, "[2] worker ready\n[1] starting: 1 started\n[2] done\n"},
      {false, "[1] starting: [2] worker ready\n1 started\n[2] done\n"},
  };
  for (const Row& row : rows) {
    kelmat_test::TempDir dir;
    const std::string path = dir.File("trace.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (row.threads) std::thread([] {}).join();
      KelMatTraceFileStream stream;
      KelMatTraceFileBuffer& file = stream.File();
      if (!file.Open(path.c_str())) _exit(2);
      KelMatTraceLine first;
      KelMatTraceLine second;
      first.SetFile(&file);
      second.SetFile(&file);
      PutAsAStreamDoes(file, &first, "[1] starting: ");
      CollectAsAStreamDoes(stream, second, "[2] worker ready\n");
      CollectAsAStreamDoes(stream, first, "1 started\n");
      CollectAsAStreamDoes(stream, second, "[2] done\n");
      _exit(file.Close() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(OnDisk(path), row.file) << (row.threads ? "threads" : "one thread");
  }
}
#endif

TEST(FileBuffer, AWriteOutWithNothingEndedToWriteSucceeds) {
  // Freshly opened, with everything written, or with an open line alone:
  // there is nothing to write out, which is no failure.
  kelmat_test::TempDir dir;
  const std::string path = dir.File("trace.txt");
  KelMatTraceFileBuffer file;
  ASSERT_TRUE(file.Open(path.c_str()));
  const KelMatTraceLock::Guard guard;
  EXPECT_TRUE(file.WriteOutEndedLines()) << "freshly opened";
  EXPECT_EQ(file.pubsync(), 0) << "freshly opened";
  EXPECT_EQ(file.sputn("ended\n", 6), 6);
  EXPECT_TRUE(file.WriteOutEndedLines());
  EXPECT_TRUE(file.WriteOutEndedLines()) << "everything written";
  EXPECT_EQ(file.sputn("open", 4), 4);
  EXPECT_TRUE(file.WriteOutEndedLines()) << "an open line alone";
  EXPECT_EQ(OnDisk(path), "ended\n");
}

TEST(FileBuffer, WrittenOutAtEachLineALineIsOnDiskTheMomentItEnds) {
  // Put at once, or collected and handed over as with a second thread: each
  // line is in the file as soon as it ends, and an open rest waits.
  kelmat_test::TempDir dir;
  for (const bool collected : {false, true}) {
    const char* const way = collected ? "handed over" : "put at once";
    const std::string path = dir.File(way);
    KelMatTraceFileStream stream;
    KelMatTraceFileBuffer& file = stream.File();
    ASSERT_TRUE(file.Open(path.c_str()));
    file.SetWriteEachLine(true);
    KelMatTraceLine line;
    line.SetFile(&file);
    const auto write = [&](const std::string& text) {
      if (collected) {
        CollectAsAStreamDoes(stream, line, text);
      } else {
        PutAsAStreamDoes(file, &line, text);
      }
    };
    write("first\n");
    EXPECT_EQ(OnDisk(path), "first\n") << way;
    write("second\nopen");
    EXPECT_EQ(OnDisk(path), "first\nsecond\n") << way;
    write(" and ended\n");
    EXPECT_EQ(OnDisk(path), "first\nsecond\nopen and ended\n") << way;
  }
}

TEST(FileBuffer, AHandlerWritesTheAreaAndEachOfItsThreadsLinesOnceHoweverManyAreOpen) {
  // The area, then every line of this thread bound for the file, each ended
  // and each once, hundreds of them; a line bound elsewhere stays. The lines
  // it wrote are ended for their streams, and a second handler run writes
  // nothing again.
  kelmat_test::TempDir dir;
  const std::string path = dir.File("trace.txt");
  KelMatTraceFileStream stream;
  KelMatTraceFileBuffer& file = stream.File();
  ASSERT_TRUE(file.Open(path.c_str()));
  PutAsAStreamDoes(file, nullptr, "ended\n");
  KelMatTraceLine tailLine;
  tailLine.SetFile(&file);
  PutAsAStreamDoes(file, &tailLine, "open in the area ");
  {
    const KelMatTraceLine::Change change(tailLine);
    tailLine.Append("and its rest", 12);
  }
  std::vector<std::unique_ptr<KelMatTraceLine>> lines;
  std::string expected = "ended\nopen in the area and its rest\n";
  for (int i = 0; i < 300; ++i) {
    lines.push_back(std::make_unique<KelMatTraceLine>());
    lines.back()->SetFile(&file);
    const std::string text = "open " + std::to_string(i);
    const KelMatTraceLine::Change change(*lines.back());
    lines.back()->Append(text.data(), text.size());
    expected += text + "\n";
  }
  KelMatTraceLine elsewhere;
  {
    const KelMatTraceLine::Change change(elsewhere);
    elsewhere.Append("for another stream", 18);
  }
  const long long deadline = KelMatTraceLock::Now() + 2000000000LL;
  file.WriteEverythingFromHandler(true, deadline);
  file.WriteEverythingFromHandler(true, deadline);
  EXPECT_EQ(OnDisk(path), expected);
  EXPECT_TRUE(tailLine.TakeCut());
  EXPECT_TRUE(tailLine.IsEmpty());
  for (const auto& line : lines) {
    EXPECT_TRUE(line->TakeCut());
    EXPECT_TRUE(line->IsEmpty());
  }
  EXPECT_FALSE(elsewhere.TakeCut());
  EXPECT_EQ(elsewhere.Size(), 18u);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(OnDisk(path), expected);
}

#if !defined(_WIN32)
KelMatTraceFileBuffer* interruptedFile = nullptr;

// As the crash handler does for a fault, after which the process ends.
void WriteAsTheCrashHandlerDoes(int) {
  interruptedFile->WriteEverythingFromHandler(true, KelMatTraceLock::Now() + 2000000000LL);
  _exit(0);
}

TEST(FileBuffer, AHandlerThatRunsAsALineGrowsReadsNoFreedMemory) {
  // The line's text moves to a larger block as it grows; a fault right
  // after the old block is freed finds the line whole in the new one, and
  // nothing of the text being added, which was not committed yet.
  kelmat_test::TempDir dir;
  const std::string path = dir.File("trace.txt");
  const std::string start(200, 'a');
  const std::string more(5000, 'b');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KelMatTraceFileStream stream;
    if (!stream.File().Open(path.c_str())) _exit(2);
    interruptedFile = &stream.File();
    signal(SIGUSR1, &WriteAsTheCrashHandlerDoes);
    KelMatTraceLine line;
    line.SetFile(&stream.File());
    const KelMatTraceLine::Change change(line);
    line.Append(start.data(), start.size());
    spoilNextFree = true;
    line.Append(more.data(), more.size());
    _exit(3);  // the handler never ran
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(OnDisk(path), start + "\n");
}
#endif

}  // namespace
