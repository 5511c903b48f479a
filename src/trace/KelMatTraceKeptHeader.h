#ifndef KelMatTraceKeptHeader_h
#define KelMatTraceKeptHeader_h

#include "KelMatTraceConst.h"

class KelMatTraceStream;

// KelMatTraceKeptHeader
//
// What follows the time text in the header a trace stream made last,
// "][LEVEL][NAME][File:Line] : ", with what it was made of. A statement run
// again asks for the same header: comparing the level, the name, the line
// and the file text costs a fraction of finding the path's last component,
// measuring the texts and writing the line number anew. Each stream keeps its
// own, read and written only by the thread that writes on the stream, so it
// needs no lock, with threads or without.
struct KelMatTraceKeptHeader {
  static constexpr int kFile = 160;  // longer file texts are never kept
  static constexpr int kText = 224;
  bool valid = false;
  KelMatTraceConst::Name name{};
  KelMatTraceConst::Level level{};
  int line = 0;
  int fileLength = 0;
  int length = 0;
  char file[kFile];
  char text[kText];

  // The one of `stream`'s buffer.
  static KelMatTraceKeptHeader& Of(KelMatTraceStream& stream) noexcept;
};

#endif
