#ifndef KelMatTraceCrash_h
#define KelMatTraceCrash_h

class KelMatTraceFileBuffer;

// The crash guard of the trace file: while a trace file is open, a fatal
// signal (or, on Windows, an unhandled exception) first hands everything
// written to the file, ends an open line and adds one ERROR line naming the
// signal, then the crash report in ERROR lines of the same header: the fault
// address where the signal has one and the thread, and the crashing thread's
// frames (platform/KelMatTraceBacktrace.h); then the process goes on exactly
// as without the library.
namespace KelMatTraceCrash {

// Arm()
//
// Guards `file` from now on, installing the handlers if they are not
// installed, and prepares the stack walk they will make. A signal the process
// ignores stays ignored: nothing is installed for it. `timeStampOff` says
// whether the handler's lines leave the time out of their header, as the
// named traces' do; it is taken at every call, armed already or not. The zone
// offset for their time is taken now and at every conversion of a header's
// time to local time. Called by the output router only, under the trace lock.
void Arm(KelMatTraceFileBuffer* file, bool timeStampOff);

// Disarm()
//
// Gives every signal back the handler it had before Arm(), unless the
// application has replaced ours since; then nothing is guarded. Safe to call
// when not armed. Runs before the guarded file closes and at unload, so no
// handler is left pointing into an unloaded library.
void Disarm();

// WriteForApplicationHandler()
//
// What the handler writes before its signal line, for an application's own
// handler: every ended line, then this thread's open lines, ended.
// Async-signal-safe. Does nothing while disarmed.
void WriteForApplicationHandler();

}  // namespace KelMatTraceCrash

#endif
