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

namespace {

using kelmat_test::RecordingBuf;

// Groups digits by threes with an apostrophe: a locale whose numbers differ
// from the classic ones.
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return '\''; }
  std::string do_grouping() const override { return "\3"; }
};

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
  kActive,    // a target buffer with no put area: every byte reaches its overflow()
  kInactive,  // no target
  kFailing,   // the target refuses bytes after a while
  kThrowing,  // the same, with badbit in the target's exception mask
  kTied,      // the trace stream is tied to another stream
  kOwnMask,   // the trace stream itself has an exception mask
  kGrouping,  // the trace stream formats with another locale
  kString,    // a std::ostringstream, whose put area the library copies into itself
  kFile,      // a std::ofstream over a file: the same, into the file buffer
  kTiedOff,   // no target, tied to another stream, which the standard operators still flush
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
    if (kind == kGrouping) stream.imbue(std::locale(std::locale::classic(), new Grouping));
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
