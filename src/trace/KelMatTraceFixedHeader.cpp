/*
 * Gives each line of a stream the same stored header text, as a string or as bytes copied straight
 * into the caller's buffer.
 */
#include "KelMatTraceFixedHeader.h"

#include <cstring>
#include <typeinfo>
#include <utility>

KelMatTraceFixedHeader::KelMatTraceFixedHeader(std::ostream* target, const char* headerText)
    : KelMatTraceStream(target), header(headerText) {}

// The header is swapped, so `other` ends up holding this stream's former text.
KelMatTraceFixedHeader& KelMatTraceFixedHeader::operator=(KelMatTraceFixedHeader&& other) {
  KelMatTraceStream::operator=(std::move(other));
  // The base took only its own part; the header is still ours to take.
  std::swap(header, other.header);  // NOLINT(bugprone-use-after-move)
  return *this;
}

KelMatTraceFixedHeader::~KelMatTraceFixedHeader() = default;

KelUnicodeString KelMatTraceFixedHeader::GetLineHeader() { return header; }

int KelMatTraceFixedHeader::FormatLineHeader(char* room, int capacity) {
  // A derived class may override GetLineHeader(), which copying `header` here would bypass.
  if (typeid(*this) != typeid(KelMatTraceFixedHeader)) return -1;
  const int length = header.GetLengthInByte();
  // An exact fit passes, as no terminator is written; an empty header returns 0, not -1.
  if (length > capacity) return -1;
  if (length != 0) std::memcpy(room, header.CastToCharPtr(), static_cast<size_t>(length));
  return length;
}
