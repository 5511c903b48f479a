// The trace file's buffer against std::filebuf: the same operations give the
// same bytes, the same results, and reach the disk at the same moments, also
// when the kernel takes only part of a write or interrupts it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ChildProcess.h"
#include "WriteHook.h"
#include "platform/KelMatTraceFileBuffer.h"

namespace {

using kelmat_test::ReadFile;

std::uintmax_t SizeOnDisk(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Bytes that differ from their neighbours, so that a piece written twice or
// out of place shows in the file.
std::string Text(size_t length, unsigned seed) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

// One operation given to both buffers: `count` single characters, each
// compared on its own, one run of `count` bytes, or a sync.
struct Step {
  enum What { kCharacters, kRun, kSync } what;
  size_t count;
};

// What the kernel does with the writes (WriteHook.h). The C runtime of
// Windows writes with WriteFile, which the hook does not see: there only the
// kernel as it is remains.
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

// Runs `steps` on a new KelMatTraceFileBuffer and a new std::filebuf, in
// `ours` and `theirs`: every result must agree, and the sizes on disk after
// every character, run and sync; then the bytes.
void ExpectSameAsFilebuf(const std::vector<Step>& steps, const std::string& ours,
                         const std::string& theirs, const std::string& what) {
  KelMatTraceFileBuffer buffer;
  std::filebuf reference;
  ASSERT_TRUE(buffer.Open(ours.c_str()));
  ASSERT_NE(reference.open(theirs, std::ios::out | std::ios::trunc | std::ios::binary), nullptr);
  unsigned seed = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string text = Text(step.count, ++seed);
    for (size_t c = 0; c < (step.what == Step::kCharacters ? step.count : 1); ++c) {
      if (step.what == Step::kCharacters) {
        ASSERT_EQ(buffer.sputc(text[c]), reference.sputc(text[c])) << what << ", step " << i;
      } else if (step.what == Step::kRun) {
        const auto length = static_cast<std::streamsize>(text.size());
        ASSERT_EQ(buffer.sputn(text.data(), length), reference.sputn(text.data(), length))
            << what << ", step " << i;
      } else {
        ASSERT_EQ(buffer.pubsync(), reference.pubsync()) << what << ", step " << i;
      }
      // The C runtime of Windows gives filebuf a smaller area: only the
      // bytes are compared there.
      if (BUFSIZ == 8192) {
        ASSERT_EQ(SizeOnDisk(ours), SizeOnDisk(theirs))
            << what << ", step " << i << ", character " << c;
      }
    }
  }
  EXPECT_TRUE(buffer.Close()) << what;
  reference.close();
  EXPECT_EQ(ReadFile(ours), ReadFile(theirs)) << what;
}

TEST(FileBuffer, RandomWritesMatchTheStandardFileBuffer) {
  kelmat_test::TempDir dir;
  for (const Kernel& kernel : kKernels) {
    std::mt19937 random(12);
    const Limits limits(kernel.limits);
    // Each cut write costs a system call: fewer rounds with the small cuts.
    const int rounds = kernel.limits.mostPerCall < 100 ? 3 : 20;
    for (int round = 0; round < rounds; ++round) {
      std::vector<Step> steps;
      for (int step = 0; step < 300; ++step) {
        const int what = static_cast<int>(random() % 10);
        if (what < 5) {
          steps.push_back({Step::kCharacters, 1});
        } else if (what < 9) {
          // Short runs, runs near the 1 KiB bound and ones longer than the area.
          const size_t lengths[] = {random() % 64, 1000 + random() % 50, random() % 10000};
          steps.push_back({Step::kRun, lengths[random() % 3]});
        } else {
          steps.push_back({Step::kSync, 0});
        }
      }
      const std::string name = std::to_string(round);
      ExpectSameAsFilebuf(steps, dir.File("ours" + name), dir.File("theirs" + name),
                          std::string(kernel.what) + ", round " + name);
    }
    if (kernel.limits.mostPerCall != SIZE_MAX || kernel.limits.failEvery != 0) {
      EXPECT_GT(limits.Cut(), 0) << kernel.what;
    }
  }
}

TEST(FileBuffer, TheAreaFillsAndGoesToTheDiskWhereTheStandardFileBuffersDoes) {
  // filebuf keeps 8,191 characters and writes all 8,192 with the next one; a
  // short run that fills the area exactly, and every run of 1 KiB or more,
  // goes at once, after what the area holds.
  using S = Step;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"8,191 characters, one at a time", {{S::kCharacters, 8191}, {S::kRun, 10}, {S::kSync, 0}}},
      {"8,192 characters", {{S::kCharacters, 8192}, {S::kRun, 10}, {S::kSync, 0}}},
      {"8,193 characters", {{S::kCharacters, 8193}, {S::kRun, 10}, {S::kSync, 0}}},
      {"three areas of characters", {{S::kCharacters, 3 * 8192 + 1}}},
      {"a run of 8,191", {{S::kRun, 8191}, {S::kCharacters, 2}}},
      {"a run of 8,192", {{S::kRun, 8192}, {S::kCharacters, 2}}},
      {"a run of 8,193", {{S::kRun, 8193}, {S::kCharacters, 2}}},
      {"a short run one short of the room", {{S::kCharacters, 7500}, {S::kRun, 690}}},
      {"a short run that fills the room", {{S::kCharacters, 7500}, {S::kRun, 691}}},
      {"a short run one past the room", {{S::kCharacters, 7500}, {S::kRun, 692}}},
      {"runs up to the room, then one character",
       {{S::kRun, 1000},
        {S::kRun, 1000},
        {S::kRun, 1000},
        {S::kRun, 1000},
        {S::kRun, 1000},
        {S::kRun, 1000},
        {S::kRun, 1000},
        {S::kRun, 1000},
        {S::kRun, 191},
        {S::kCharacters, 1}}},
      {"the largest short run into a nearly full area", {{S::kCharacters, 7168}, {S::kRun, 1023}}},
  };
  kelmat_test::TempDir dir;
  for (const Kernel& kernel : kKernels) {
    const Limits limits(kernel.limits);
    for (const Case& c : cases) {
      ExpectSameAsFilebuf(c.steps, dir.File("ours"), dir.File("theirs"),
                          std::string(kernel.what) + ": " + c.what);
    }
  }
}

#if !defined(_WIN32)
TEST(FileBuffer, AFailedWriteFailsAsTheStandardFileBuffersDoes) {
  // What each operation answers on a file that takes nothing, the first time
  // it meets the failure: sync() and the character that fills the area say
  // so, a run that goes to the file at once was not taken.
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a short run, then sync", {{Step::kRun, 5}, {Step::kSync, 0}}},
      {"one character, then sync", {{Step::kCharacters, 1}, {Step::kSync, 0}}},
      {"a run of 2,000", {{Step::kRun, 2000}}},
      {"a run that fills the area", {{Step::kCharacters, 10}, {Step::kRun, 8181}}},
      {"the character that fills the area", {{Step::kCharacters, 8192}}},
  };
  struct Failure {
    const char* what;
    bool deviceFull;  // a device that refuses every write, or the hook
  };
  const Failure failures[] = {
#if defined(__linux__)
    {"/dev/full", true},
#endif
    {"every write refused with EIO", false},
  };
  kelmat_test::TempDir dir;
  for (const Failure& failure : failures) {
    for (const Case& c : cases) {
      const std::string what = std::string(failure.what) + ": " + c.what;
      const std::string ours = failure.deviceFull ? "/dev/full" : dir.File("ours");
      const std::string theirs = failure.deviceFull ? "/dev/full" : dir.File("theirs");
      KelMatTraceFileBuffer buffer;
      std::filebuf reference;
      ASSERT_TRUE(buffer.Open(ours.c_str())) << what;
      ASSERT_NE(reference.open(theirs, std::ios::out | std::ios::trunc | std::ios::binary),
                nullptr);
      kelmat_test::WriteLimits refuse;
      refuse.failEvery = failure.deviceFull ? 0 : 1;
      refuse.error = EIO;
      const Limits limits(refuse);
      bool failed = false;
      for (const Step& step : c.steps) {
        const std::string text = Text(step.count, 1);
        if (step.what == Step::kCharacters) {
          for (const char ch : text) {
            const auto result = buffer.sputc(ch);
            ASSERT_EQ(result, reference.sputc(ch)) << what;
            failed = failed || result == std::char_traits<char>::eof();
          }
        } else if (step.what == Step::kRun) {
          const auto length = static_cast<std::streamsize>(text.size());
          const std::streamsize result = buffer.sputn(text.data(), length);
          ASSERT_EQ(result, reference.sputn(text.data(), length)) << what;
          failed = failed || result != length;
        } else {
          const int result = buffer.pubsync();
          ASSERT_EQ(result, reference.pubsync()) << what;
          failed = failed || result != 0;
        }
      }
      EXPECT_TRUE(failed) << what;  // the failure was met, and answered alike
      EXPECT_EQ(SizeOnDisk(ours), 0u) << what;
      buffer.Close();
      reference.close();
    }
  }
}
#endif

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
  // A process that goes on after the handler: nothing is written twice, and
  // the one line feed that would have ended the line the handler ended is
  // dropped, whichever way it comes; any other text is kept.
  struct Case {
    const char* what;
    std::vector<std::string> runs;  // one character is put with sputc()
    const char* written;            // what follows the handler's line
  };
  const std::string longRun = "\n" + Text(2000, 3) + "\n";
  const Case cases[] = {
      {"a line feed alone, then a line", {"\n", "next\n"}, "next\n"},
      {"a run that starts with the line feed", {"\nnext\n"}, "next\n"},
      {"a run of 1 KiB or more that starts with it", {longRun}, longRun.c_str() + 1},
      {"two line feeds: the second is kept", {"\n\nnext\n"}, "\nnext\n"},
      {"a line with no line feed first", {"next\n"}, "next\n"},
      {"a character, then the line feed", {"x", "\n"}, "x\n"},
  };
  kelmat_test::TempDir dir;
  const std::string path = dir.File("trace.txt");
  const std::string line = "signal line\n";
  for (const Kernel& kernel : kKernels) {
    for (const Case& c : cases) {
      const std::string what = std::string(kernel.what) + ": " + c.what;
      KelMatTraceFileBuffer buffer;
      ASSERT_TRUE(buffer.Open(path.c_str()));
      const Limits limits(kernel.limits);
      buffer.sputn("ended\nopen", 10);
      WriteTail(buffer, line);
      EXPECT_EQ(ReadFile(path), "ended\nopen\nsignal line\n") << what;
      for (const std::string& run : c.runs) {
        if (run.size() == 1) {
          buffer.sputc(run[0]);
        } else {
          buffer.sputn(run.data(), static_cast<std::streamsize>(run.size()));
        }
      }
      WriteTail(buffer, line);
      EXPECT_TRUE(buffer.Close());
      EXPECT_EQ(ReadFile(path), "ended\nopen\nsignal line\n" + std::string(c.written) + line)
          << what;
    }
  }
}

TEST(FileBuffer, AFileOpenedAnewInheritsNothingOfTheOldFilesLastLine) {
  // The last line of the old file, left open or ended by a handler, stays
  // there: the new file's own last line is what the unload and a handler end,
  // and a line feed that starts it is its own.
  struct Case {
    const char* what;
    bool handlerEndedTheOldLine;
    int next;  // 0: the unload ends the last line, 1: a handler writes its tail, 2: text
    const char* oldFile;
    const char* newFile;
  };
  const Case cases[] = {
      {"open line, then nothing until the unload", false, 0, "open", ""},
      {"open line, then a crash", false, 1, "open", "signal line\n"},
      {"open line, then a line feed and a line", false, 2, "open", "\nx\n"},
      {"ended by a handler, then nothing until the unload", true, 0, "open\nsignal line\n", ""},
      {"ended by a handler, then a crash", true, 1, "open\nsignal line\n", "signal line\n"},
      {"ended by a handler, then a line feed and a line", true, 2, "open\nsignal line\n", "\nx\n"},
  };
  kelmat_test::TempDir dir;
  const std::string oldPath = dir.File("old.txt");
  const std::string newPath = dir.File("new.txt");
  const std::string line = "signal line\n";
  for (const Case& c : cases) {
    KelMatTraceFileBuffer buffer;
    ASSERT_TRUE(buffer.Open(oldPath.c_str()));
    buffer.sputn("open", 4);
    if (c.handlerEndedTheOldLine) WriteTail(buffer, line);
    ASSERT_TRUE(buffer.Open(newPath.c_str()));
    if (c.next == 0) buffer.EndOpenLine();
    if (c.next == 1) WriteTail(buffer, line);
    if (c.next == 2) buffer.sputn("\nx\n", 3);
    EXPECT_TRUE(buffer.Close());
    EXPECT_EQ(ReadFile(oldPath), c.oldFile) << c.what;
    EXPECT_EQ(ReadFile(newPath), c.newFile) << c.what;
  }
}

#if !defined(_WIN32)
// The state a fatal signal finds when it lands right after a recorded text
// was copied into the area: the record's own store faults (its page is made
// read-only), and the handler below does what the crash handler does.
struct Interrupted {
  KelMatTraceFileBuffer* buffer;
  const char* record;  // the record of this thread's collected text
  size_t recordLength;
  void* page;  // holds the record's length
};
Interrupted interrupted;

void OnRecordEmptied(int, siginfo_t*, void*) {
  KelMatTraceFileBuffer& buffer = *interrupted.buffer;
  buffer.WriteOutFromHandler();
  const char* text = interrupted.record;
  size_t length = interrupted.recordLength;
  buffer.SkipWrittenFromHandler(text, length);
  if (length != 0) {
    buffer.EndOpenLineFromHandler();
    buffer.WriteFromHandler(text, length);
  }
  buffer.EndOpenLineFromHandler();
  buffer.WriteFromHandler("signal line\n", 12);
  // The store goes through when the handler returns; the process goes on.
  mprotect(interrupted.page, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
}

TEST(FileBuffer, ARecordedTextAHandlerFindsInTheAreaIsWrittenOnce) {
  // A collected text handed over whole, ended lines handed over with an open
  // rest that stays recorded, and a text whose first line feed is dropped
  // after a handler ended the line: each reaches the file once.
  struct Case {
    const char* what;
    const char* before;  // put first, unrecorded
    bool endLine;        // then the line ended, as a handler or the unload does
    std::string record;  // the collected text
    size_t handedOver;   // how much of it goes to the area
    const char* file;
  };
  const Case cases[] = {
      {"a whole line", "line one\n", false, "line two\n", 9, "line one\nline two\nsignal line\n"},
      {"ended lines and an open rest", "line one\n", false, "two\nthr", 4,
       "line one\ntwo\nthr\nsignal line\n"},
      {"a first line feed dropped", "open", true, "\nnext\n", 6, "open\nnext\nsignal line\n"},
  };
  for (const Case& c : cases) {
    kelmat_test::TempDir dir;
    const std::string path = dir.File("trace.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KelMatTraceFileBuffer buffer;
      if (!buffer.Open(path.c_str())) _exit(2);
      buffer.sputn(c.before, static_cast<std::streamsize>(std::strlen(c.before)));
      if (c.endLine) buffer.EndOpenLine();
      const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      void* page =
          mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) _exit(3);
      auto* const recorded = static_cast<volatile size_t*>(page);
      *recorded = c.record.size();
      interrupted = {&buffer, c.record.data(), c.record.size(), page};
      mprotect(page, pageSize, PROT_READ);
      struct sigaction action {};
      action.sa_sigaction = &OnRecordEmptied;
      action.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &action, nullptr);
      buffer.PutRecorded(c.record.data(), static_cast<std::streamsize>(c.handedOver), recorded);
      _exit(*recorded == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    EXPECT_EQ(ReadFile(path), c.file) << c.what;
  }
}
#endif

}  // namespace
