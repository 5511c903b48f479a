#ifndef KelMatLoggerExport_h
#define KelMatLoggerExport_h

// KELMAT_LOGGER_API marks what leaves the shared library. Everything else is
// built with hidden visibility, so only marked classes, functions and data
// appear in the library's dynamic symbol table (the Linux form of a DLL's
// export list).
#if !defined(_WIN32)
#define KELMAT_LOGGER_API __attribute__((visibility("default")))
#elif defined(KelMatLogger_EXPORTS)  // set by CMake while building the SHARED target
#define KELMAT_LOGGER_API __declspec(dllexport)
#else
#define KELMAT_LOGGER_API __declspec(dllimport)
#endif

#endif
