#ifndef KelMatTestFlushCountingBuf_h
#define KelMatTestFlushCountingBuf_h

#include <sstream>

namespace kelmat_test {

// A string target that counts how often it was flushed, so tests see that a
// line end or std::endl on a trace does not flush, and that destruction does.
class FlushCountingBuf : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return 0;
  }
};

}  // namespace kelmat_test

#endif
