#ifndef KelMatTraceConst_h
#define KelMatTraceConst_h

#include <cstdint>

#include "KelMatLoggerExport.h"

// Trace names and levels, and their texts as they appear in the environment
// variables and in line headers.

// <windows.h> defines ERROR as a macro (unless NOGDI is defined), which would
// turn the enumerator below into a number. The macro, or any other ERROR an
// application defines, is set aside while the enumeration is read and is
// back afterwards. Code that names KelMatTraceConst::ERROR itself while the
// macro is defined sets it aside the same way, or defines NOGDI before
// <windows.h>.
#pragma push_macro("ERROR")
#undef ERROR

namespace KelMatTraceConst {

// Which part of the material module speaks.
enum Name : std::int32_t {
  MAT_CACHE = 0,
  MAT_APPLY = 1,
  MAT_LUMT = 2,
  MAT_QRVN = 3,
  MAT_VISU = 4,
  MAT_BROWSER = 5,
  Material = 6,
  KelMatNewModel = 7,
  MAT_COMMAND = 8,
  UNKNOWN = 9
};

// How severe a line is, from least to most severe.
enum Level : std::int32_t { VERBOSE = 0, INFO = 1, WARNING = 2, ERROR = 3 };

// Name_ToStr()
//
// The name's text, e.g. "MAT_VISU". The pointer stays valid for the life of
// the library. A value outside the enumeration gives "UNKNOWN".
KELMAT_LOGGER_API const char* Name_ToStr(Name name);

// Level_ToStr()
//
// The level's text, e.g. "WARNING". A value outside the enumeration gives
// "UNKNOWN", so a header never shows a level that was not asked for.
KELMAT_LOGGER_API const char* Level_ToStr(Level level);

// Name_ToEnum()
//
// The name whose text equals `text` exactly (case matters, no blanks are
// trimmed); UNKNOWN when none does or `text` is null.
KELMAT_LOGGER_API Name Name_ToEnum(const char* text);

// Level_ToEnum()
//
// The level whose text equals `text` exactly; VERBOSE, the most verbose
// level, when none does or `text` is null, so a misspelt level lets
// everything through.
KELMAT_LOGGER_API Level Level_ToEnum(const char* text);

}  // namespace KelMatTraceConst

#pragma pop_macro("ERROR")

#endif
