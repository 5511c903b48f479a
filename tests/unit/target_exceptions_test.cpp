// A caller's target whose exception mask is set and whose writes fail. The
// trace stream behaves as any standard stream over a failing buffer: the
// insertion catches what the target throws and sets badbit on the trace
// stream, and rethrows only when the trace stream's own mask asks for it. No
// exception ever leaves a destructor.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "KelMatTraceFixedHeader.h"

namespace {

// A buffer that accepts text until told to fail; failing means refusing
// (as a full disk does) or throwing (as a buffer of the caller's may). It has
// no put area, so every character meets the current mode.
class SwitchableBuf : public std::streambuf {
 public:
  enum class Mode { Accept, Refuse, Throw };
  Mode mode = Mode::Accept;
  const std::string& str() const { return text_; }

 protected:
  int_type overflow(int_type ch) override {
    if (mode == Mode::Throw) throw std::runtime_error("target buffer failed");
    if (mode == Mode::Refuse) return traits_type::eof();
    text_ += traits_type::to_char_type(ch);
    return ch;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (mode == Mode::Throw) throw std::runtime_error("target buffer failed");
    if (mode == Mode::Refuse) return 0;
    text_.append(text, static_cast<size_t>(count));
    return count;
  }
  int sync() override {
    if (mode == Mode::Throw) throw std::runtime_error("target buffer failed");
    return mode == Mode::Refuse ? -1 : 0;
  }

 private:
  std::string text_;
};

// A target with every exception bit set in its mask, over a SwitchableBuf.
struct ThrowingTarget {
  ThrowingTarget() : stream(&buf) {
    stream.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
  }
  SwitchableBuf buf;
  std::ostream stream;
};

const std::pair<const char*, std::function<void(std::ostream&)>> kWrites[] = {
    {"text", [](std::ostream& s) { s << "text"; }},
    {"number", [](std::ostream& s) { s << 12345; }},
    {"put", [](std::ostream& s) { s.put('p'); }},
    {"write", [](std::ostream& s) { s.write("block", 5); }},
    {"endl after text", [](std::ostream& s) { s << "x" << std::endl; }},
};

TEST(TargetExceptions, FailingWritesSetBadbitOnTheTraceAndDoNotThrow) {
  for (const auto mode : {SwitchableBuf::Mode::Refuse, SwitchableBuf::Mode::Throw}) {
    for (const auto& [what, write] : kWrites) {
      ThrowingTarget target;
      target.buf.mode = mode;
      KelMatTraceFixedHeader trace(&target.stream, "H ");
      EXPECT_NO_THROW(write(trace)) << what;
      EXPECT_TRUE(trace.bad()) << what;
      EXPECT_TRUE(target.stream.bad()) << what;
      // The failed stream refuses further text, as any bad stream does.
      EXPECT_NO_THROW(trace << "more") << what;
    }
  }
}

TEST(TargetExceptions, TraceStreamsOwnMaskRethrowsTheTargetsException) {
  {
    ThrowingTarget target;
    target.buf.mode = SwitchableBuf::Mode::Refuse;
    KelMatTraceFixedHeader trace(&target.stream, "H ");
    trace.exceptions(std::ios::badbit);
    EXPECT_THROW(trace << "text", std::ios_base::failure);
    EXPECT_TRUE(trace.bad());
  }
  {
    ThrowingTarget target;
    target.buf.mode = SwitchableBuf::Mode::Throw;
    KelMatTraceFixedHeader trace(&target.stream, "H ");
    trace.exceptions(std::ios::badbit);
    EXPECT_THROW(trace << "text", std::runtime_error);  // the original exception
    EXPECT_TRUE(trace.bad());
  }
}

TEST(TargetExceptions, DestructorEndingAnOpenLineOnAFailingTargetDoesNotThrow) {
  for (const auto mode : {SwitchableBuf::Mode::Refuse, SwitchableBuf::Mode::Throw}) {
    ThrowingTarget target;
    {
      KelMatTraceFixedHeader trace(&target.stream, "H ");
      trace << "open line";
      ASSERT_TRUE(trace.good());
      target.buf.mode = mode;
      // The destructor now writes a line feed and flushes: both fail.
    }
    EXPECT_TRUE(target.stream.bad());
    EXPECT_EQ(target.buf.str(), "H open line");
  }
}

TEST(TargetExceptions, LineThatFailedIsLostAndTheNextOneHasItsHeader) {
  ThrowingTarget target;
  KelMatTraceFixedHeader trace(&target.stream, "H ");
  trace << "first\n";
  target.buf.mode = SwitchableBuf::Mode::Refuse;
  trace << "lost\n";
  target.buf.mode = SwitchableBuf::Mode::Accept;
  target.stream.clear();
  trace.clear();
  trace << "second\n";
  EXPECT_EQ(target.buf.str(), "H first\nH second\n");
}

}  // namespace
