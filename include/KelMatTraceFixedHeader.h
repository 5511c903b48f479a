#ifndef KelMatTraceFixedHeader_h
#define KelMatTraceFixedHeader_h

#include <ostream>

#include "KelMatLoggerExport.h"
#include "KelMatTraceStream.h"
#include "KelUnicodeString.h"

// A trace stream whose every line begins with the same caller-chosen text. It
// needs no settings: the caller names the target.
class KELMAT_LOGGER_API KelMatTraceFixedHeader : public KelMatTraceStream {
 public:
  // A stream over `target` (not owned) with `header` as the prefix of every
  // line; a null header gives an empty one. The defaults give an inactive
  // stream.
  KelMatTraceFixedHeader(std::ostream* target = nullptr, const char* header = "");  // NOLINT

  // KelMatTraceFixedHeader::operator=(KelMatTraceFixedHeader&&)
  //
  // Takes `other`'s target (as the base re-binding does), then the two streams
  // exchange their header texts.
  KelMatTraceFixedHeader& operator=(KelMatTraceFixedHeader&& other);

  ~KelMatTraceFixedHeader() override;

  // A copy of the header; no side effects, so every line gets the same prefix.
  KelUnicodeString GetLineHeader() override;

 protected:
  // The header copied into `room`, with no string built for it; -1 for a
  // class derived from this one, whose GetLineHeader() then gives it.
  int FormatLineHeader(char* room, int capacity) override;

 private:
  KelUnicodeString header;
};

#endif
