#ifndef KelMatTraceWindows_h
#define KelMatTraceWindows_h

// <windows.h> as the library includes it: without min and max macros, and
// without the parts that would define ERROR, one of the trace levels.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#endif
