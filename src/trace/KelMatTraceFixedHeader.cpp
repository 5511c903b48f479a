#include "KelMatTraceFixedHeader.h"

#include <utility>

KelMatTraceFixedHeader::KelMatTraceFixedHeader(std::ostream* target, const char* headerText)
    : KelMatTraceStream(target), header(headerText) {}

KelMatTraceFixedHeader& KelMatTraceFixedHeader::operator=(KelMatTraceFixedHeader&& other) {
  KelMatTraceStream::operator=(std::move(other));
  // The base took only its own part; the header is still ours to take.
  std::swap(header, other.header);  // NOLINT(bugprone-use-after-move)
  return *this;
}

KelMatTraceFixedHeader::~KelMatTraceFixedHeader() = default;

KelUnicodeString KelMatTraceFixedHeader::GetLineHeader() { return header; }
