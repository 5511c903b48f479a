/*
 * Cuts a path's text after its last separator, returning new values and leaving the stored text
 * unchanged.
 */
#include "PymSysPath.h"

PymSysPath::PymSysPath(const KelUnicodeString& path) : path_(path) {}

PymSysPath::~PymSysPath() = default;

PymSysPath PymSysPath::GetName(long* status) const {
  if (status != nullptr) *status = 0;
  const char* text = path_.ConvertToChar();
  int start = 0;
  for (int i = 0; i < path_.GetLengthInByte(); ++i) {
    if (text[i] == '/' || text[i] == '\\') start = i + 1;
  }
  // With "src/a.cpp" start is 4 and the count 9 - 4 = 5; "src/" leaves a count of 0.
  return PymSysPath(path_.SubString(start, path_.GetLengthInByte() - start));
}

KelUnicodeString PymSysPath::ToString(long* status) const {
  if (status != nullptr) *status = 0;
  return path_;
}
