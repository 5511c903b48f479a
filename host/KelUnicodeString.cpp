/*
 * Stores byte text with an explicit length, in a buffer inside the object while it fits and in a
 * malloc block once it does not. Assign and Append do the writing for most other members, and both
 * rely on moving or growing the buffer without losing text that may point into it. After each
 * change data_ holds length_ bytes plus a terminating zero, so capacity_ leaves that extra byte
 * out. Searches and substrings count in bytes from 0.
 */
#include "KelUnicodeString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

int LengthOf(const char* text) { return text == nullptr ? 0 : static_cast<int>(std::strlen(text)); }

// Writes `value` in decimal into the end of `out` (at least 12 bytes) and
// returns the first byte. The common "%d" case needs neither snprintf nor a
// format check.
char* FormatDecimal(int value, char* end) {
  // Negating as unsigned keeps the lowest int defined: -2147483648 becomes magnitude 2147483648.
  unsigned int magnitude =
      value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  char* p = end;
  // The body runs at least once so that 0 yields "0".
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return p;
}

// True when `format` holds exactly one integer conversion and otherwise only
// literal text and "%%", so handing it to snprintf with one int is sound.
bool IsSingleIntFormat(const char* format) {
  // "%5d%%" passes; "%d %d" counts two, and "%ld" or "%*d" fail because they would need another
  // argument type or a second argument.
  int conversions = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    // The end of text is tested first because strchr also finds the terminator, and the loop's ++p
    // would then step past it.
    if (*p == '\0' || std::strchr("diuxXo", *p) == nullptr) return false;
    ++conversions;
  }
  return conversions == 1;
}

}  // namespace

KelUnicodeString::KelUnicodeString() noexcept
    : data_(inline_), length_(0), capacity_(kInlineCapacity) {
  inline_[0] = '\0';
}

KelUnicodeString::KelUnicodeString(const char* text) : KelUnicodeString() {
  Assign(text, LengthOf(text));
}

KelUnicodeString::KelUnicodeString(const char* text, int byteCount) : KelUnicodeString() {
  if (text != nullptr && byteCount > 0) Assign(text, byteCount);
}

KelUnicodeString::KelUnicodeString(const std::string& text) : KelUnicodeString() {
  // The limit keeps length plus terminator within an int.
  if (text.size() > static_cast<size_t>(0x7ffffffe)) throw std::bad_alloc();
  Assign(text.data(), static_cast<int>(text.size()));
}

KelUnicodeString::KelUnicodeString(const KelUnicodeString& other) : KelUnicodeString() {
  Assign(other.data_, other.length_);
}

// Delegating first gives the assignment a valid empty inline string to replace.
KelUnicodeString::KelUnicodeString(KelUnicodeString&& other) noexcept : KelUnicodeString() {
  *this = static_cast<KelUnicodeString&&>(other);
}

KelUnicodeString::~KelUnicodeString() {
  if (!IsInline()) std::free(data_);
}

KelUnicodeString& KelUnicodeString::operator=(const char* text) {
  Assign(text, LengthOf(text));
  return *this;
}

KelUnicodeString& KelUnicodeString::operator=(const KelUnicodeString& other) {
  if (this != &other) Assign(other.data_, other.length_);
  return *this;
}

KelUnicodeString& KelUnicodeString::operator=(KelUnicodeString&& other) noexcept {
  if (this == &other) return *this;
  if (other.IsInline()) {
    // Fits our inline storage by construction; no allocation can fail here.
    if (!IsInline()) {
      std::free(data_);
      data_ = inline_;
      capacity_ = kInlineCapacity;
    }
    // The extra byte carries the terminator along.
    std::memcpy(inline_, other.inline_, static_cast<size_t>(other.length_) + 1);
    length_ = other.length_;
  } else {
    if (!IsInline()) std::free(data_);
    data_ = other.data_;
    capacity_ = other.capacity_;
    length_ = other.length_;
    // The block now belongs to this string, so other returns to its inline buffer and its
    // destructor will not free it.
    other.data_ = other.inline_;
    other.capacity_ = kInlineCapacity;
  }
  other.length_ = 0;
  other.inline_[0] = '\0';
  return *this;
}

// Keeps the text and length_; only storage changes. From capacity 100, a request for 120 gives 200
// and one for 500 gives exactly 500. Doubling is done in long long so it cannot overflow.
void KelUnicodeString::Reserve(int byteCount) {
  if (byteCount <= capacity_) return;
  // Grow geometrically so that repeated Append() stays linear.
  long long wanted = static_cast<long long>(capacity_) * 2;
  if (wanted < byteCount) wanted = byteCount;
  if (wanted > 0x7ffffffe) wanted = 0x7ffffffe;
  if (wanted < byteCount) throw std::bad_alloc();
  char* grown = static_cast<char*>(std::malloc(static_cast<size_t>(wanted) + 1));
  if (grown == nullptr) throw std::bad_alloc();
  std::memcpy(grown, data_, static_cast<size_t>(length_) + 1);
  if (!IsInline()) std::free(data_);
  data_ = grown;
  capacity_ = static_cast<int>(wanted);
}

// Replaces the whole text; null or a count of zero or less empties it but keeps the buffer.
void KelUnicodeString::Assign(const char* text, int byteCount) {
  if (byteCount <= 0 || text == nullptr) {
    length_ = 0;
    data_[0] = '\0';
    return;
  }
  if (byteCount > capacity_) {
    // `text` may point into our own storage; copy before releasing it.
    KelUnicodeString fresh;
    fresh.Reserve(byteCount);
    std::memcpy(fresh.data_, text, static_cast<size_t>(byteCount));
    fresh.length_ = byteCount;
    fresh.data_[byteCount] = '\0';
    *this = static_cast<KelUnicodeString&&>(fresh);
    return;
  }
  // memmove, because text may be a part of this same buffer.
  std::memmove(data_, text, static_cast<size_t>(byteCount));
  length_ = byteCount;
  data_[byteCount] = '\0';
}

KelUnicodeString& KelUnicodeString::Append(const char* text, int byteCount) {
  if (text == nullptr || byteCount <= 0) return *this;
  // Subtracting from the limit avoids overflowing the sum length_ + byteCount.
  if (byteCount > 0x7ffffffe - length_) throw std::bad_alloc();
  const int total = length_ + byteCount;
  if (total > capacity_) {
    // `text` may be our own text (s.Append(s)); keep it readable while growing.
    const bool aliases = text >= data_ && text <= data_ + length_;
    const long long offset = aliases ? text - data_ : 0;
    Reserve(total);
    // Reserve may have freed the old block, so the source is found again by its offset in the new
    // one.
    if (aliases) text = data_ + offset;
  }
  std::memmove(data_ + length_, text, static_cast<size_t>(byteCount));
  length_ = total;
  data_[length_] = '\0';
  return *this;
}

// The length is passed by value, so appending a string to itself adds its old text once.
KelUnicodeString& KelUnicodeString::Append(const KelUnicodeString& other) {
  return Append(other.data_, other.length_);
}

KelUnicodeString& KelUnicodeString::BuildFromNum(int value, const char* format) {
  // A rejected format falls back to plain decimal: 42 with "%s" gives "42".
  if (format == nullptr || std::strcmp(format, "%d") == 0 || !IsSingleIntFormat(format)) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* first = FormatDecimal(value, end);
    Assign(first, static_cast<int>(end - first));
    return *this;
  }
  char small[64];
  const int needed = std::snprintf(small, sizeof small, format, value);
  // snprintf returns the full length without the terminator, so 63 bytes still fit in small and 64
  // take the heap path.
  if (needed < 0) {
    Assign(nullptr, 0);
  } else if (needed < static_cast<int>(sizeof small)) {
    Assign(small, needed);
  } else {
    KelUnicodeString big;
    big.Reserve(needed);
    std::snprintf(big.data_, static_cast<size_t>(needed) + 1, format, value);
    big.length_ = needed;
    *this = static_cast<KelUnicodeString&&>(big);
  }
  return *this;
}

int KelUnicodeString::SearchSubString(const KelUnicodeString& pattern, int start,
                                      KelSearchMode mode) const noexcept {
  const int n = pattern.length_;
  if (start < 0 || start > length_ || n > length_) return -1;
  if (mode == KelBackwardSearch) {
    // A start too near the end is pulled back to the last place the pattern fits: "abc" in
    // "abcabc" from 6 begins at 3 and matches there.
    for (int i = start > length_ - n ? length_ - n : start; i >= 0; --i) {
      if (std::memcmp(data_ + i, pattern.data_, static_cast<size_t>(n)) == 0) return i;
    }
    return -1;
  }
  // Going forward, an empty pattern matches at start except at the very end; this also protects
  // the read of pattern.data_[0] below.
  if (n == 0) return start < length_ ? start : -1;
  const char* p = data_ + start;
  const char* last = data_ + length_ - n;
  while (p <= last) {
    // The count includes last itself, the final position where a whole pattern fits.
    const void* hit = std::memchr(p, pattern.data_[0], static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) return -1;
    p = static_cast<const char*>(hit);
    if (std::memcmp(p, pattern.data_, static_cast<size_t>(n)) == 0) {
      return static_cast<int>(p - data_);
    }
    ++p;
  }
  return -1;
}

KelUnicodeString KelUnicodeString::SubString(int start, int count) const {
  // The part before the text is cut off the count: start -2 with count 5 yields the first 3 bytes.
  if (start < 0) {
    count += start;
    start = 0;
  }
  if (start >= length_ || count <= 0) return KelUnicodeString();
  if (count > length_ - start) count = length_ - start;
  return KelUnicodeString(data_ + start, count);
}

bool KelUnicodeString::EqualsBytes(const char* text, int length) const noexcept {
  // Lengths are compared first, so memcmp stays within both texts, and a zero length never touches
  // a null pointer.
  return length == length_ &&
         (length == 0 || std::memcmp(data_, text, static_cast<size_t>(length)) == 0);
}

// Null equals an empty string, since LengthOf gives it 0.
bool KelUnicodeString::EqualsText(const char* text) const noexcept {
  return EqualsBytes(text, LengthOf(text));
}
