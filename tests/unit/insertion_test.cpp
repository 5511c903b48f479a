// Trace streams have insertion operators of their own for the standard value
// types, std::endl and std::flush, which skip work the standard ones would do
// for nothing. Here two twin streams get the same random sequence of
// insertions and manipulators: one through those operators, the other
// through the standard ones (on the same stream type, reached as a plain
// std::ostream). Bytes, state bits, flags, width, precision, fill and the
// exception mask must agree after every step.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <ios>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "KelMatTrace.h"
#include "KelMatTraceFixedHeader.h"
#include "RecordingBuf.h"
#include "TraceEnvironment.h"

namespace {

using kelmat_test::RecordingBuf;

// Groups digits by threes with an apostrophe: a locale whose numbers differ
// from the classic ones.
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return '\''; }
  std::string do_grouping() const override { return "\3"; }
};

std::locale GroupingLocale() { return std::locale(std::locale::classic(), new Grouping); }

// The formats of a stream that groups digits, for copyfmt(): its locale
// comes with them, its buffer's does not.
const std::ostream& GroupingFormats() {
  static std::ostream* const formats = [] {
    auto* const stream = new std::ostream(nullptr);
    stream->imbue(GroupingLocale());
    return stream;
  }();
  return *formats;
}

// Counts the headers it is asked for: the line state is compared too.
class CountingHeader : public KelMatTraceFixedHeader {
 public:
  using KelMatTraceFixedHeader::KelMatTraceFixedHeader;
  int headers = 0;
  KelUnicodeString GetLineHeader() override {
    ++headers;
    return KelMatTraceFixedHeader::GetLineHeader();
  }
};

enum Kind {
  kActive,          // a target buffer with no put area: every byte reaches its overflow()
  kInactive,        // no target
  kFailing,         // the target refuses bytes after a while
  kThrowing,        // the same, with badbit in the target's exception mask
  kTied,            // the trace stream is tied to another stream
  kOwnMask,         // the trace stream itself has an exception mask
  kGrouping,        // the trace stream formats with another locale
  kBufferClassic,   // ... while its buffer was given the classic one
  kCopiedGrouping,  // ... taken with copyfmt(), which leaves the buffer's alone
  kString,          // a std::ostringstream, whose put area the library copies into itself
  kFile,            // a std::ofstream over a file: the same, into the file buffer
  kTiedOff,         // no target, tied to another stream, which the standard operators still flush
  kKinds
};

// One stream and everything around it.
struct Twin {
  Twin(Kind kind, const std::string& filePath)
      : limited(kind == kFailing || kind == kThrowing ? 40 : SIZE_MAX),
        recording(&limited),
        target(kind == kString ? &text
               : kind == kFile ? &file
                               : &recording),
        stream(kind == kInactive || kind == kTiedOff ? nullptr : target, "> "),
        path(filePath) {
    if (kind == kFile) file.open(filePath, std::ios::binary);
    if (kind == kThrowing) target->exceptions(std::ios::badbit);
    if (kind == kTied || kind == kTiedOff) stream.tie(&tiedTo);
    if (kind == kOwnMask) stream.exceptions(std::ios::failbit);
    if (kind == kGrouping || kind == kBufferClassic) stream.imbue(GroupingLocale());
    if (kind == kBufferClassic) stream.rdbuf()->pubimbue(std::locale::classic());
    if (kind == kCopiedGrouping) stream.copyfmt(GroupingFormats());
  }
  RecordingBuf limited;
  std::ostream recording;
  std::ostringstream text;
  std::ofstream file;
  std::ostream* target;
  RecordingBuf tiedBuf{SIZE_MAX};
  std::ostream tiedTo{&tiedBuf};
  CountingHeader stream;
  std::string path;
};

// What the test compares: everything a caller can observe of the stream, its
// target and the stream it is tied to. Of a file, what has reached it so far
// shows when the target was flushed; its bytes are compared at the end.
std::string Observe(const Twin& t) {
  std::ostringstream o;
  const std::ostream& s = t.stream;
  std::error_code ignored;
  o << "headers " << t.stream.headers << " text[" << t.limited.text << t.text.str() << "] syncs "
    << t.limited.syncs << " on disk " << std::filesystem::file_size(t.path, ignored)
    << " tied syncs " << t.tiedBuf.syncs << " target state " << t.target->rdstate() << " state "
    << s.rdstate() << " flags " << s.flags() << " width " << s.width() << " precision "
    << s.precision() << " fill " << static_cast<int>(s.fill()) << " mask " << s.exceptions();
  return o.str();
}

// One step, applied to the stream either through its own operators or as a
// plain std::ostream. Exceptions are part of the result.
using Step = std::function<void(KelMatTraceFixedHeader& own, std::ostream& plain, bool useOwn)>;

template <typename T>
Step Insert(T value) {
  return [value](KelMatTraceFixedHeader& own, std::ostream& plain, bool useOwn) {
    if (useOwn) {
      own << value;
    } else {
      plain << value;
    }
  };
}

// Literals, which the trace stream's operator measures and searches for
// line feeds at compile time when it is inlined here.
constexpr char kWord[] = "a";
constexpr char kEnded[] = "line\n";
constexpr char kTwoLines[] = "two\nlines\n";
constexpr char kLineFeed[] = "\n";
constexpr char kEmpty[] = "";
constexpr char kLonger[] = "a literal of some length, with no end";

template <const char* kText>
Step InsertLiteral() {
  return [](KelMatTraceFixedHeader& own, std::ostream& plain, bool useOwn) {
    if (useOwn) {
      own << kText;
    } else {
      plain << kText;
    }
  };
}

Step Manipulate(std::ostream& (*m)(std::ostream&)) {
  return [m](KelMatTraceFixedHeader& own, std::ostream& plain, bool useOwn) {
    if (useOwn) {
      own << m;
    } else {
      plain << m;
    }
  };
}

Step Plain(std::function<void(std::ostream&)> f) {
  return [f](KelMatTraceFixedHeader&, std::ostream& plain, bool) { f(plain); };
}

std::vector<Step> Steps(std::mt19937& random) {
  static const std::string kTexts[] = {"", "a", "line\n", "two\nlines\n", "\n", "no end"};
  std::uniform_int_distribution<long long> wide(LLONG_MIN, LLONG_MAX);
  const long long w = wide(random);
  const int small = static_cast<int>(random() % 2001) - 1000;
  // A power of ten or the number just below it: where the digits grow by one.
  unsigned long long power = 1;
  for (int i = static_cast<int>(random() % 20); i > 0; --i) power *= 10;
  const unsigned long long edge = power - random() % 2;
  const std::string& text = kTexts[random() % (sizeof kTexts / sizeof kTexts[0])];
  return {
      Insert(small),
      Insert(static_cast<short>(small)),
      Insert(static_cast<unsigned short>(small)),
      Insert(static_cast<unsigned>(small)),
      Insert(static_cast<long>(w)),
      Insert(static_cast<unsigned long>(w)),
      Insert(w),
      Insert(static_cast<unsigned long long>(w)),
      Insert(LLONG_MIN),
      Insert(INT_MIN),
      Insert(ULLONG_MAX),
      Insert(edge),
      Insert(-static_cast<long long>(edge / 2)),
      Insert(random() % 2 == 0),
      Insert(small / 7.0),
      Insert(static_cast<float>(small) / 3.0f),
      Insert(static_cast<long double>(w) / 1e10L),
      Insert(static_cast<char>('a' + random() % 26)),
      Insert('\n'),
      Insert(static_cast<signed char>('A' + random() % 26)),
      Insert(static_cast<unsigned char>('0' + random() % 10)),
      Insert(text.c_str()),
      Insert(static_cast<const char*>(nullptr)),
      Insert(text),
      Insert(std::string_view(text)),
      InsertLiteral<kWord>(),
      InsertLiteral<kEnded>(),
      InsertLiteral<kTwoLines>(),
      InsertLiteral<kLineFeed>(),
      InsertLiteral<kEmpty>(),
      InsertLiteral<kLonger>(),
      Manipulate(std::endl),
      Manipulate(std::flush),
      Manipulate(std::ends),
      Plain([](std::ostream& s) { s << std::setw(7); }),
      Plain([](std::ostream& s) { s << std::setfill('*'); }),
      Plain([](std::ostream& s) { s << std::setprecision(3); }),
      Plain([](std::ostream& s) { s << std::hex; }),
      Plain([](std::ostream& s) { s << std::oct; }),
      Plain([](std::ostream& s) { s << std::dec; }),
      Plain([](std::ostream& s) { s.unsetf(std::ios::basefield); }),
      Plain([](std::ostream& s) { s << std::showpos; }),
      Plain([](std::ostream& s) { s << std::noshowpos; }),
      Plain([](std::ostream& s) { s << std::showbase << std::uppercase; }),
      Plain([](std::ostream& s) { s << std::noshowbase << std::nouppercase; }),
      Plain([](std::ostream& s) { s << std::boolalpha; }),
      Plain([](std::ostream& s) { s << std::noboolalpha; }),
      Plain([](std::ostream& s) { s << std::left; }),
      Plain([](std::ostream& s) { s << std::internal; }),
      Plain([](std::ostream& s) { s << std::unitbuf; }),
      Plain([](std::ostream& s) { s << std::nounitbuf; }),
      Plain([](std::ostream& s) { s << std::fixed; }),
      Plain([](std::ostream& s) { s.setstate(std::ios::failbit); }),
      Plain([](std::ostream& s) { s.clear(); }),
      // The locale changed between numbers, in each way that leaves the
      // stream's and its buffer's apart or together.
      Plain([](std::ostream& s) { s.imbue(GroupingLocale()); }),
      Plain([](std::ostream& s) { s.imbue(std::locale::classic()); }),
      Plain([](std::ostream& s) { s.rdbuf()->pubimbue(GroupingLocale()); }),
      Plain([](std::ostream& s) { s.rdbuf()->pubimbue(std::locale::classic()); }),
      Plain([](std::ostream& s) { s.copyfmt(GroupingFormats()); }),
  };
}

// Runs `step` on the twin, recording whether it threw.
std::string Apply(const Step& step, Twin& t, bool useOwn) {
  try {
    step(t.stream, t.stream, useOwn);
    return "";
  } catch (const std::ios_base::failure&) {
    return "threw ios_base::failure; ";
  } catch (...) {
    return "threw; ";
  }
}

TEST(Insertions, MatchTheStandardOperators) {
  const kelmat_test::TempDir dir;
  const std::string ownPath = dir.File("own");
  const std::string plainPath = dir.File("plain");
  for (int kind = 0; kind < kKinds; ++kind) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
      std::mt19937 random(seed * 31 + static_cast<unsigned>(kind));
      std::string history;
      {
        Twin own(static_cast<Kind>(kind), ownPath);
        Twin plain(static_cast<Kind>(kind), plainPath);
        for (int i = 0; i < 80; ++i) {
          const std::vector<Step> steps = Steps(random);
          const size_t pick = random() % steps.size();
          history += std::to_string(pick) + " ";
          std::string ownResult = Apply(steps[pick], own, true);
          ownResult += Observe(own);
          std::string plainResult = Apply(steps[pick], plain, false);
          plainResult += Observe(plain);
          ASSERT_EQ(ownResult, plainResult)
              << "kind " << kind << " seed " << seed << " steps " << history;
        }
      }
      // Both streams have ended their lines and the files are closed.
      ASSERT_EQ(kelmat_test::ReadFile(ownPath), kelmat_test::ReadFile(plainPath))
          << "kind " << kind << " seed " << seed << " steps " << history;
      std::filesystem::remove(ownPath);
      std::filesystem::remove(plainPath);
    }
  }
}

TEST(Insertions, IntegersOfEveryLengthAreTheStandardText) {
  // Each number of digits, at both ends, signed and not, against the
  // standard operators: the digits are counted first and written in place.
  std::ostringstream target;
  std::ostringstream plain;
  {
    KelMatTraceFixedHeader stream(&target, "");
    unsigned long long power = 1;
    for (int digits = 1; digits <= 20; ++digits) {
      for (const unsigned long long value : {power - 1, power, power + 1, power * 2 - 1}) {
        stream << value << ' ' << static_cast<long long>(value) << ' '
               << -static_cast<long long>(value / 2) << ' ';
        plain << value << ' ' << static_cast<long long>(value) << ' '
              << -static_cast<long long>(value / 2) << ' ';
      }
      if (digits < 20) power *= 10;
    }
    stream << 0 << ' ' << ULLONG_MAX << ' ' << LLONG_MIN << ' ' << INT_MIN << '\n';
    plain << 0 << ' ' << ULLONG_MAX << ' ' << LLONG_MIN << ' ' << INT_MIN << '\n';
  }
  EXPECT_EQ(target.str(), plain.str());
}

TEST(Insertions, ThatFillAFileTargetsAreaReachTheDiskAsTheStandardOperatorsDo) {
  // The standard file buffer writes a run at once when it fills the room
  // left in its area, and keeps one that is shorter: an insertion that the
  // library copies into a std::ofstream's area itself must decide the same
  // way. (The trace file writes out whole lines instead, FileBuffer.*.) Each
  // row fills the area with runs
  // of 500 bytes up to a little room, then inserts what it measures against
  // the room left; the sizes on disk are compared after every insertion with
  // a std::ofstream given the same text through the standard operators.
  struct Insertion {
    enum Kind { kText, kTextToRoom, kNumberToRoom, kCharacter, kEndLine } kind;
    int length;  // kText: its length; kTextToRoom, kNumberToRoom: the room left, plus this
  };
  using I = Insertion;
  struct Case {
    const char* what;
    std::vector<Insertion> last;  // after 15 runs of 500 bytes
  };
  const Case cases[] = {
      {"a text one short of the room", {{I::kTextToRoom, -1}, {I::kText, 3}}},
      {"a text that fills the room", {{I::kTextToRoom, 0}, {I::kText, 3}}},
      {"a text one past the room", {{I::kTextToRoom, 1}, {I::kText, 3}}},
      {"a character that fills the room",
       {{I::kTextToRoom, -1}, {I::kCharacter, 0}, {I::kText, 3}}},
      {"a number that fills the room",
       {{I::kTextToRoom, -6}, {I::kNumberToRoom, 0}, {I::kText, 3}}},
      {"a line end that fills the room", {{I::kTextToRoom, -1}, {I::kEndLine, 0}, {I::kText, 3}}},
  };
  // Both std::ofstream get the trace file's 8 KiB (the C runtime of Windows
  // would give them less). A file buffer keeps its area less the place it
  // keeps for the character that fills it before it writes.
  constexpr std::streamsize kAreaSize = 8192;
  const std::streamsize area = kAreaSize - 1;
  const kelmat_test::TempDir dir;
  const std::string ownPath = dir.File("own");
  const std::string plainPath = dir.File("plain");
  for (const bool toTraceFile : {false}) {
    for (const Case& c : cases) {
      const std::string what =
          std::string(toTraceFile ? "the trace file: " : "std::ofstream: ") + c.what;
      kelmat_test::ScopedTracing tracing;
      const kelmat_test::ScopedTimeStampOff noTime;
      std::vector<char> fileArea(kAreaSize);
      std::vector<char> plainArea(kAreaSize);
      std::ofstream file;
      file.rdbuf()->pubsetbuf(fileArea.data(), kAreaSize);
      std::ofstream plain;
      plain.rdbuf()->pubsetbuf(plainArea.data(), kAreaSize);
      plain.open(plainPath, std::ios::binary | std::ios::trunc);
      std::unique_ptr<KelMatTraceStream> own;
      std::string header = "> ";
      if (toTraceFile) {
        tracing.Set("1", nullptr, ownPath.c_str());
        own = std::make_unique<KelMatTrace>(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
        header = own->GetLineHeader().ConvertToChar();
      } else {
        file.open(ownPath, std::ios::binary | std::ios::trunc);
        own = std::make_unique<KelMatTraceFixedHeader>(&file, header.c_str());
      }
      std::streamsize written = 0;
      bool lineStart = true;  // the next insertion is preceded by the header
      auto room = [&] {
        std::error_code ignored;
        return area - (written - static_cast<std::streamsize>(
                                     std::filesystem::file_size(plainPath, ignored)));
      };
      std::vector<Insertion> insertions(15, {I::kText, 500});
      insertions.insert(insertions.end(), c.last.begin(), c.last.end());
      for (size_t i = 0; i < insertions.size(); ++i) {
        const Insertion& insertion = insertions[i];
        if (lineStart) {
          plain << header;
          written += static_cast<std::streamsize>(header.size());
        }
        lineStart = insertion.kind == I::kEndLine;
        const std::streamsize length =
            insertion.kind == I::kText ? insertion.length
            : insertion.kind == I::kTextToRoom || insertion.kind == I::kNumberToRoom
                ? room() + insertion.length
                : 1;
        if (insertion.kind == I::kNumberToRoom) {
          // The largest number of that many digits.
          long long number = 0;
          for (std::streamsize d = 0; d < length; ++d) number = number * 10 + 9;
          *own << number;
          plain << number;
        } else if (insertion.kind == I::kCharacter) {
          ASSERT_EQ(room(), 1) << what;
          *own << 'c';
          plain << 'c';
        } else if (insertion.kind == I::kEndLine) {
          ASSERT_EQ(room(), 1) << what;
          *own << std::endl;
          plain << '\n';
        } else {
          const std::string text(static_cast<size_t>(length), static_cast<char>('a' + i % 26));
          *own << text;
          plain << text;
        }
        written += length;
        std::error_code ignored;
        ASSERT_EQ(std::filesystem::file_size(ownPath, ignored),
                  std::filesystem::file_size(plainPath, ignored))
            << what << ", insertion " << i;
      }
      own.reset();  // ends the line and flushes
      plain << '\n';
      plain.close();
      file.close();
      tracing.Set(nullptr);  // closes the trace file
      EXPECT_EQ(kelmat_test::ReadFile(ownPath), kelmat_test::ReadFile(plainPath)) << what;
    }
  }
}

// The operators return the trace stream as its own type, so that what only
// takes the derived type (an object dump) can follow text; other types and
// std::setw keep the standard operators.
static_assert(std::is_same_v<decltype(std::declval<KelMatTraceFixedHeader&>()
                                      << "text " << 42 << ' ' << std::string("s") << std::hex
                                      << std::string_view("v") << 1.5 << std::endl),
                             KelMatTraceFixedHeader&>);
static_assert(std::is_same_v<decltype(std::declval<KelMatTrace&>() << "text" << 42 << std::flush),
                             KelMatTrace&>);
static_assert(std::is_same_v<decltype(std::declval<KelMatTraceFixedHeader&>() << std::setw(4)),
                             std::ostream&>);
static_assert(std::is_same_v<decltype(std::declval<KelMatTraceFixedHeader&>()
                                      << static_cast<const void*>(nullptr)),
                             std::ostream&>);

TEST(Insertions, DumpsAndOtherTypesKeepTheStreamsType) {
  std::ostringstream target;
  KelMatTraceFixedHeader stream(&target, "- ");
  KelMatTraceFixedHeader& same = stream << "text " << 42 << ' ' << std::string("s") << std::hex;
  EXPECT_EQ(&same, &stream);  // the stream itself, not a copy or another stream
  stream << std::setw(4) << 7 << static_cast<const void*>(nullptr) << std::endl;
  EXPECT_EQ(
      target.str(), "- text 42 s   7" + [] {
        std::ostringstream pointer;
        pointer << std::hex << static_cast<const void*>(nullptr);
        return pointer.str();
      }() + "\n");
}

}  // namespace
