#ifndef KelEnv_h
#define KelEnv_h

#include "KelMatLoggerExport.h"

// The host platform's access to the process environment, as plain functions
// without name decoration.

#ifdef __cplusplus
extern "C" {
#endif

// KelGetEnv()
//
// The value of the environment variable `name`, or a null pointer when it is
// not set (or `name` is null). The text belongs to the environment: it stays
// valid until the variable is changed.
KELMAT_LOGGER_API const char* KelGetEnv(const char* name);

// KelPutEnv()
//
// Takes "NAME=VALUE" and sets the variable in the process environment. The
// text is copied, so the caller may destroy it afterwards. An empty value
// removes the variable. Returns 0 on success and -1 when the text has no "="
// or an empty name, or the environment refused the change.
KELMAT_LOGGER_API int KelPutEnv(const char* assignment);

#ifdef __cplusplus
}
#endif

#endif
