#ifndef KelMatTraceShared_h
#define KelMatTraceShared_h

class KelMatTrace;

// KelMatTraceShared
//
// The four vtrace traces are shared by every thread of the process. Once it
// has a second thread, each thread but the one that built them writes, through
// Log() and KELMAT_TRACE, to its own copy of each: its own line, location,
// level and blocks, bound to the same output by the same name and level. A
// copy is made at the thread's first use and ends its line when the thread
// exits (on Windows, when the library unloads).
struct KelMatTraceShared {
  // Makes `trace` the shared trace numbered `index` (0 to 3); the calling
  // thread keeps writing to it.
  static void Share(KelMatTrace& trace, int index);
  // The calling thread's copy of the shared `trace`.
  static KelMatTrace& For(KelMatTrace& trace);
  // `trace` is destroyed (the library unloads): every thread's copy of it
  // goes first.
  static void Forget(KelMatTrace& trace);
};

#endif
