#ifndef KelMatTraceInline_h
#define KelMatTraceInline_h

// Where the compiler's own choice costs: KELMAT_OUT_OF_LINE keeps a rare
// path out of its caller, so that the usual one keeps its registers;
// KELMAT_ALWAYS_INLINE keeps a short usual path inside each of its callers.
#if defined(_MSC_VER)
#define KELMAT_OUT_OF_LINE __declspec(noinline)
#define KELMAT_ALWAYS_INLINE __forceinline
#elif defined(__GNUC__)
#define KELMAT_OUT_OF_LINE __attribute__((noinline))
#define KELMAT_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KELMAT_OUT_OF_LINE
#define KELMAT_ALWAYS_INLINE inline
#endif

#endif
