#ifndef KelMatTraceSymbolize_h
#define KelMatTraceSymbolize_h

#include <iosfwd>
#include <string>
#include <vector>

// KelMatTraceSymbolize
//
// `kelmattrace symbolize`: the crash reports of a trace file, each frame
// named by function, source file and line from the debugging information of
// its module, inlined calls included. Built with elfutils' libdw.

// KelMatTraceSymbolize()
//
// Reads the trace file `path` and writes each crash report in it to `out`:
// its signal line as the file has it, its fault line, then one line a frame
//   "#01 0x000055d0c0a1b2c3 demo::Layer(int) at /src/demo.cpp:12"
// followed, for each call inlined there, by the function it was inlined in
//   "    (inlined by) demo::Run() at /src/demo.cpp:20"
// A frame whose module has no debugging information gives its symbol and
// offset; one whose module is not found, or has another build ID than at
// the crash, says so. Modules are found at the path the report gives, and
// by build ID in `debugDirs` and then /usr/lib/debug
// (.build-id/xx/yyyy.debug), where their debugging information is looked
// for too. Returns the exit status: 0, or 1 (said on `err`) when the file
// cannot be read or holds no crash report.
int KelMatTraceSymbolize(const std::string& path, const std::vector<std::string>& debugDirs,
                         std::ostream& out, std::ostream& err);

#endif
