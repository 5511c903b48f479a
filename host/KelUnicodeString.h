#ifndef KelUnicodeString_h
#define KelUnicodeString_h

#include <string>

#include "KelMatLoggerExport.h"

// The host platform's string: a value type holding narrow text.
//
// Text is a sequence of bytes with a known length; a character is a byte, so
// every position and count below is a byte offset. Short texts (trace headers,
// file names) live in inline storage and cost no heap allocation.

enum KelSearchMode { KelForwardSearch = 0, KelBackwardSearch = 1 };

class KELMAT_LOGGER_API KelUnicodeString {
 public:
  // An empty string.
  KelUnicodeString() noexcept;
  // A copy of the zero-terminated text; a null pointer gives an empty string.
  KelUnicodeString(const char* text);
  // Exactly `byteCount` bytes of `text` (0 or a null pointer gives an empty
  // string); embedded zero bytes are kept.
  KelUnicodeString(const char* text, int byteCount);
  // A copy of `text`, embedded zero bytes kept, so that a std::string is taken
  // wherever a host string is: SetTraceOutputFile(std::string("x.log")).
  // Throws std::bad_alloc for a text longer than an int can count.
  KelUnicodeString(const std::string& text);  // NOLINT: converting on purpose
  KelUnicodeString(const KelUnicodeString& other);
  KelUnicodeString(KelUnicodeString&& other) noexcept;
  ~KelUnicodeString();

  KelUnicodeString& operator=(const char* text);
  KelUnicodeString& operator=(const KelUnicodeString& other);
  KelUnicodeString& operator=(KelUnicodeString&& other) noexcept;

  // Appends in place and returns this string, so calls can be chained.
  KelUnicodeString& Append(const KelUnicodeString& other);
  KelUnicodeString& Append(const char* text, int byteCount);

  // Replaces the content with `value` formatted by `format`. The format must
  // hold exactly one integer conversion (d, i, u, x, X or o, with optional
  // flags, width and precision) and may hold "%%"; any other format is not
  // trusted and "%d" is used instead.
  KelUnicodeString& BuildFromNum(int value, const char* format);

  // Zero-terminated narrow text, valid while the string lives and is not
  // modified; never a null pointer.
  const char* ConvertToChar() const noexcept { return data_; }
  const char* CastToCharPtr() const noexcept { return data_; }
  operator const char*() const noexcept { return data_; }

  int GetLengthInByte() const noexcept { return length_; }
  int GetLengthInChar() const noexcept { return length_; }

  // Non-zero for an empty string (including one made from a null pointer).
  int IsNull() const noexcept { return length_ == 0; }

  // Position of the first occurrence of `pattern` at or after `start`
  // (KelForwardSearch), or of the last one starting at or before `start`
  // (KelBackwardSearch); -1 when there is none. An empty pattern matches at
  // `start` when `start` is within the string.
  int SearchSubString(const KelUnicodeString& pattern, int start = 0,
                      KelSearchMode mode = KelForwardSearch) const noexcept;

  // The `count` characters beginning at `start`, clipped to the string.
  KelUnicodeString SubString(int start, int count) const;

  // Byte-wise equality of the two texts.
  friend bool operator==(const KelUnicodeString& a, const KelUnicodeString& b) noexcept {
    return a.EqualsBytes(b.data_, b.length_);
  }
  friend bool operator!=(const KelUnicodeString& a, const KelUnicodeString& b) noexcept {
    return !(a == b);
  }
  // Comparing with a literal compares the texts, never the pointers; a null
  // pointer compares like an empty text.
  friend bool operator==(const KelUnicodeString& a, const char* b) noexcept {
    return a.EqualsText(b);  // a null pointer counts as an empty text
  }
  friend bool operator==(const char* a, const KelUnicodeString& b) noexcept { return b == a; }
  friend bool operator!=(const KelUnicodeString& a, const char* b) noexcept { return !(a == b); }
  friend bool operator!=(const char* a, const KelUnicodeString& b) noexcept { return !(b == a); }

  // Makes room for `byteCount` bytes without changing the text.
  void Reserve(int byteCount);

 private:
  static constexpr int kInlineCapacity = 87;  // with the terminator: 88 bytes inline

  bool IsInline() const noexcept { return data_ == inline_; }
  bool EqualsBytes(const char* text, int length) const noexcept;
  bool EqualsText(const char* text) const noexcept;
  void Assign(const char* text, int byteCount);

  char* data_;
  int length_;
  int capacity_;  // bytes available for text, the terminator not counted
  char inline_[kInlineCapacity + 1];
};

#endif
