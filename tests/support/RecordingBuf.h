#ifndef KelMatTestRecordingBuf_h
#define KelMatTestRecordingBuf_h

#include <cstddef>
#include <streambuf>
#include <string>

namespace kelmat_test {

// A target buffer that records its text and its flushes and can be made to
// fail (refuse a character) after `limit` bytes. It has no put area, so
// failures are exact.
class RecordingBuf : public std::streambuf {
 public:
  explicit RecordingBuf(size_t limit = static_cast<size_t>(-1)) : limit_(limit) {}
  std::string text;
  int syncs = 0;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    if (text.size() >= limit_) return traits_type::eof();
    text += traits_type::to_char_type(c);
    return c;
  }
  int sync() override {
    ++syncs;
    return 0;
  }

 private:
  size_t limit_;
};

}  // namespace kelmat_test

#endif
