// Every public header read after <windows.h>, which defines ERROR as a macro
// (wingdi.h: #define ERROR 0), as a Windows application includes them. Other
// systems get the same macro by hand. The headers must compile, leave the
// application's macro as it was, and still offer the enumerator to code that
// sets the macro aside.
#if defined(_WIN32)
#include <windows.h>  // without NOGDI, as an application includes it
#else
#define ERROR 0
#endif

#include "KelMatPublicHeaders.h"  // generated: every header of the public list

#include <gtest/gtest.h>

#if !defined(ERROR)
#error "a public header removed the application's ERROR macro"
#endif

namespace {

const int kApplicationError = ERROR;

// What an application writes to name the enumerator while the macro is
// defined.
#pragma push_macro("ERROR")
#undef ERROR
const KelMatTraceConst::Level kTraceError = KelMatTraceConst::ERROR;
#pragma pop_macro("ERROR")

TEST(ErrorMacro, HeadersKeepTheMacroAndTheEnumerator) {
  EXPECT_EQ(kApplicationError, 0);
  EXPECT_STREQ(KelMatTraceConst::Level_ToStr(kTraceError), "ERROR");
  EXPECT_EQ(KelMatTraceConst::Level_ToEnum("ERROR"), kTraceError);
  EXPECT_EQ(KelMatTraceGate::kLevels, static_cast<int>(kTraceError) + 1);
}

}  // namespace
