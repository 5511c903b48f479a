#ifndef PymSysPath_h
#define PymSysPath_h

#include "KelMatLoggerExport.h"
#include "KelUnicodeString.h"

// The host platform's path value. Both '/' and '\\' separate components, since
// source paths come from Linux and Windows builds alike.
class KELMAT_LOGGER_API PymSysPath {
 public:
  PymSysPath(const KelUnicodeString& path);  // NOLINT: a path is made from its text
  ~PymSysPath();

  // PymSysPath::GetName()
  //
  // The last component of the path: everything after the last separator, the
  // whole path when there is none, and an empty path when the path ends with
  // a separator. `status`, when not null, receives 0.
  PymSysPath GetName(long* status) const;

  // The path as text. `status`, when not null, receives 0.
  KelUnicodeString ToString(long* status) const;

 private:
  KelUnicodeString path_;
};

#endif
