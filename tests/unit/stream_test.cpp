#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "FlushCountingBuf.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTraceStream.h"
#include "TraceEnvironment.h"

namespace {

// A stream whose header counts its calls, so tests see when headers are built.
class CountingStream : public KelMatTraceStream {
 public:
  explicit CountingStream(std::ostream* target, const char* header = "H")
      : KelMatTraceStream(target), header_(header) {}
  KelUnicodeString GetLineHeader() override {
    ++calls;
    return header_;
  }
  int calls = 0;

 private:
  const char* header_;
};

using kelmat_test::FlushCountingBuf;

TEST(TraceStream, NullTargetSwallowsEverythingAndStaysGood) {
  CountingStream s(nullptr);
  s << "abc" << 42 << '\n' << std::endl;
  s.put('x').write("yz\n", 3);
  EXPECT_FALSE(s.IsActive());
  EXPECT_TRUE(s.good());
  EXPECT_EQ(s.calls, 0);  // an inactive stream never builds a header
}

// Empty lines never reach the target, the header is asked for once per line
// that has a character, nothing is held back in the trace stream, and only
// an open line is ended when the stream goes, which alone flushes the target.
TEST(TraceStream, EmptyLinesAreDroppedAndOnlyAnOpenLineIsEndedAndFlushed) {
  struct Case {
    const char* header;  // null: the base stream and its empty header, not counted
    const char* input;
    const char* written;  // on the target while the stream lives
    int headers;
    bool open;  // the stream goes with a line open
  };
  const Case cases[] = {
      {nullptr, "a\n\nb", "a\nb", 0, true},
      {nullptr, "\n", "", 0, false},  // a lone line feed writes nothing
      {nullptr, "done\n", "done\n", 0, false},
      {"H", "x\ny\n", "Hx\nHy\n", 2, false},
      {"H", "\n\n\nx", "Hx", 1, true},
      {"H", "x\n\n\ny\n", "Hx\nHy\n", 2, false},
      {"H", "\n", "", 0, false},
      {"H", "", "", 0, false},
      {"H", "abc", "Habc", 1, true},
  };
  for (const Case& c : cases) {
    FlushCountingBuf buf;
    std::ostream target(&buf);
    int headers = 0;
    {
      std::unique_ptr<KelMatTraceStream> s;
      CountingStream* counting = nullptr;
      if (c.header != nullptr) {
        s = std::make_unique<CountingStream>(&target, c.header);
        counting = static_cast<CountingStream*>(s.get());
      } else {
        s = std::make_unique<KelMatTraceStream>(&target);
      }
      EXPECT_TRUE(s->IsActive());
      *s << c.input;
      EXPECT_EQ(buf.str(), c.written) << c.input;
      EXPECT_EQ(buf.syncs, 0) << c.input;
      headers = counting != nullptr ? counting->calls : 0;
    }
    EXPECT_EQ(buf.str(), std::string(c.written) + (c.open ? "\n" : "")) << c.input;
    EXPECT_EQ(buf.syncs, c.open ? 1 : 0) << c.input;
    EXPECT_EQ(headers, c.headers) << c.input;
  }
}

TEST(TraceStream, EveryWayOfWritingGoesThroughTheLineMechanics) {
  std::ostringstream out;
  CountingStream s(&out);
  s.put('a');
  s.put('\n');
  s.write("\nb\nc", 4);
  s << std::endl << 12 << ' ' << 3.5 << std::endl;
  EXPECT_EQ(out.str(), "Ha\nHb\nHc\nH12 3.5\n");
  EXPECT_EQ(s.calls, 4);
}

TEST(TraceStream, EndlAndFlushDoNotFlushTheTarget) {
  FlushCountingBuf buf;
  std::ostream target(&buf);
  KelMatTraceStream s(&target);
  s << "line" << std::endl;
  s << "more" << std::flush;
  s.flush();
  EXPECT_EQ(buf.str(), "line\nmore");
  EXPECT_EQ(buf.syncs, 0);
}

TEST(TraceStream, FormatsLikeAPlainStream) {
  std::ostringstream plain;
  std::ostringstream traced;
  auto write = [](std::ostream& o) {
    o << std::hex << 255 << ' ' << std::dec << std::setw(6) << std::setfill('*') << 42 << ' '
      << std::fixed << std::setprecision(2) << 3.14159 << ' ' << std::boolalpha << true << ' '
      << std::showpos << 7 << ' ' << 'c' << ' ' << std::string("str") << ' ' << -0.0;
  };
  write(plain);
  {
    KelMatTraceStream s(&traced);
    write(s);
  }
  EXPECT_EQ(traced.str(), plain.str() + "\n");
}

TEST(TraceStream, MoveConstructionSharesTargetAndOpenLine) {
  std::ostringstream out;
  {
    KelMatTraceStream first(&out);
    first << "open";
    first.setstate(std::ios::failbit);
    KelMatTraceStream second(std::move(first));
    EXPECT_TRUE(second.good());  // the stream part starts fresh
    EXPECT_TRUE(first.IsActive());
    EXPECT_TRUE(second.IsActive());
    second << " continued";
    EXPECT_EQ(out.str(), "open continued");
    first.clear();
  }
  // Both streams held an open line, so each ended one.
  EXPECT_EQ(out.str(), "open continued\n\n");
}

TEST(TraceStream, MoveConstructionTakesOverTheLineState) {
  // The base header is empty, so only line feeds show the line state: one
  // that ends the open line is written, one at a line start is dropped, and
  // only an open line is ended at destruction.
  struct Case {
    const char* before;  // written to the source
    const char* after;   // written to the new stream, which is then destroyed
    const char* output;
  };
  const Case cases[] = {
      {"open", "\n", "open\n"},      // ends the line it took over
      {"open", "", "open\n"},        // ended at destruction
      {"ended\n", "\n", "ended\n"},  // at a line start: dropped
      {"ended\n", "", "ended\n"},    // nothing open: nothing at destruction
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    KelMatTraceStream first(&out);
    first << c.before;
    {
      KelMatTraceStream second(std::move(first));
      second << c.after;
    }
    EXPECT_EQ(out.str(), c.output) << c.before << " / " << c.after;
    first = KelMatTraceStream(nullptr);  // its own copy of the line is not ended here
  }
}

TEST(TraceStream, MoveAssignmentTakesOnlyTheTarget) {
  std::ostringstream a;
  std::ostringstream b;
  CountingStream s(&a);
  s << "left open";
  {
    KelMatTraceStream other(&b);
    other << "other\n";
    static_cast<KelMatTraceStream&>(s) = std::move(other);
    EXPECT_TRUE(other.IsActive());  // the source is unchanged
  }
  s << " on b\nnext";
  EXPECT_EQ(a.str(), "Hleft open");  // not ended on the old target
  EXPECT_EQ(b.str(), "other\n on b\nHnext");
  EXPECT_EQ(s.calls, 2);
}

TEST(TraceStream, UnboundLineFeedsDoNotEndTheOpenLine) {
  std::ostringstream out;
  CountingStream s(&out);
  s << "start";
  static_cast<KelMatTraceStream&>(s) = KelMatTraceStream(nullptr);  // swallows everything
  EXPECT_FALSE(s.IsActive());
  s << "\n\nlost\n";
  static_cast<KelMatTraceStream&>(s) = KelMatTraceStream(&out);
  s << " resumed\n";
  EXPECT_EQ(out.str(), "Hstart resumed\n");
  EXPECT_EQ(s.calls, 1);
}

TEST(TraceStream, LineStateBelongsToEachStream) {
  std::ostringstream out;
  {
    KelMatTraceFixedHeader a(&out, "A:");
    KelMatTraceFixedHeader b(&out, "B:");
    a << "one";
    b << "two";
    a << "\n";
    b << "three\n";
  }
  EXPECT_EQ(out.str(), "A:oneB:two\nthree\n");
}

TEST(FixedHeaderStream, PrefixesEveryLine) {
  std::ostringstream out;
  {
    KelMatTraceFixedHeader t(&out, "- ");
    t << "first\n\nsecond";
  }
  EXPECT_EQ(out.str(), "- first\n- second\n");
}

TEST(FixedHeaderStream, DefaultsAreInactive) {
  KelMatTraceFixedHeader t;
  t << "nothing\n";
  EXPECT_FALSE(t.IsActive());
  EXPECT_TRUE(t.good());
  EXPECT_STREQ(t.GetLineHeader().ConvertToChar(), "");
  KelMatTraceFixedHeader nullHeader(nullptr, nullptr);
  EXPECT_STREQ(nullHeader.GetLineHeader().ConvertToChar(), "");
}

TEST(FixedHeaderStream, MoveAssignmentTakesTargetAndSwapsHeaders) {
  std::ostringstream a;
  std::ostringstream b;
  KelMatTraceFixedHeader destination(&a, "dst> ");
  KelMatTraceFixedHeader source(&b, "src> ");
  destination = std::move(source);
  EXPECT_STREQ(destination.GetLineHeader().ConvertToChar(), "src> ");
  EXPECT_STREQ(source.GetLineHeader().ConvertToChar(), "dst> ");
  destination << "x\n";
  source << "y\n";
  EXPECT_EQ(a.str(), "");
  EXPECT_EQ(b.str(), "src> x\ndst> y\n");
}

TEST(FixedHeaderStream, ADerivedClassGivesItsOwnHeaders) {
  // The fixed text is copied straight into the line for the class itself;
  // a class derived from it is asked for its header, every line.
  class Numbered : public KelMatTraceFixedHeader {
   public:
    using KelMatTraceFixedHeader::KelMatTraceFixedHeader;
    KelUnicodeString GetLineHeader() override {
      return KelUnicodeString(std::to_string(++lines).c_str()).Append(": ", 2);
    }
    int lines = 0;
  };
  std::ostringstream out;
  {
    Numbered t(&out, "- ");
    t << "one\ntwo\n"
      << "three";
  }
  EXPECT_EQ(out.str(), "1: one\n2: two\n3: three\n");
}

TEST(FixedHeaderStream, OverStandardOutput) {
  kelmat_test::CoutCapture captured;
  {
    KelMatTraceFixedHeader t(&std::cout, "- ");
    t << "one\n\ntwo\n";
  }
  EXPECT_EQ(captured.Text(), "- one\n- two\n");
}

}  // namespace
