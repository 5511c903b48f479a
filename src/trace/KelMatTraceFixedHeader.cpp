#include "KelMatTraceFixedHeader.h"

#include <utility>

KelMatTraceFixedHeader::KelMatTraceFixedHeader(std::ostream* target, const char* headerText)
    : KelMatTraceStream(target), header(headerText) {}

KelMatTraceFixedHeader& KelMatTraceFixedHeader::operator=(KelMatTraceFixedHeader&& other) {
  KelMatTraceStream::operator=(std::move(other));
  std::swap(header, other.header);
  return *this;
}

KelMatTraceFixedHeader::~KelMatTraceFixedHeader() = default;

KelUnicodeString KelMatTraceFixedHeader::GetLineHeader() { return header; }
