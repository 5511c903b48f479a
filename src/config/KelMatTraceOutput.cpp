#include "config/KelMatTraceOutput.h"

#include <iostream>

#include "config/KelMatTraceCrash.h"
#include "config/KelMatTraceSettings.h"

KelMatTraceOutput& KelMatTraceOutput::Instance() {
  static KelMatTraceOutput instance;
  return instance;
}

KelMatTraceOutput::KelMatTraceOutput()
    : output(nullptr), fileStream(&fileBuffer), settings(&KelMatTraceSettings::Instance()) {
  Reload();
}

KelMatTraceOutput::~KelMatTraceOutput() {
  CloseFile();
  output = nullptr;
}

void KelMatTraceOutput::CloseFile() {
  // No handler may write to a descriptor that is closed, or reused by then.
  KelMatTraceCrash::Disarm();
  fileBuffer.Close();
  openPath = KelUnicodeString();
}

void KelMatTraceOutput::Reload(FileMode mode) {
  SetUpOutput(mode);
  if (output == &fileStream) {
    KelMatTraceCrash::Arm(&fileBuffer);
  } else {
    KelMatTraceCrash::Disarm();
  }
}

void KelMatTraceOutput::SetUpOutput(FileMode mode) {
  settings->Reload();
  output = nullptr;

  const KelUnicodeString& path = settings->OutputPath();
  const bool keep =
      mode == FileMode::KeepIfSamePath && fileBuffer.IsOpen() && !path.IsNull() && path == openPath;
  // Kept or closed, the file on disk holds every line written before the
  // change, so switching tracing off leaves a complete file behind.
  if (keep) {
    fileStream.flush();
  } else {
    CloseFile();
  }

  if (!settings->IsEnabled()) {
    // The file is kept for when tracing comes back on, but streams still bound
    // to it must not write while tracing is off: a stream in the bad state
    // writes nothing.
    if (keep) fileStream.setstate(std::ios::badbit);
    return;
  }
  if (path.IsNull()) {
    output = &std::cout;
    return;
  }
  if (keep) {
    fileStream.clear();
    output = &fileStream;
    return;
  }

  if (fileBuffer.Open(path.ConvertToChar())) {
    fileStream.clear();
    openPath = path;
    output = &fileStream;
    return;
  }
  // The application may have set an exception mask on std::cout; the library
  // never throws from its own code.
  try {
    std::cout << "Error initializing KelMatTrace, invalid output file : " << path.ConvertToChar()
              << std::endl;
  } catch (const std::ios_base::failure&) {
  }
}

KelMatTraceStream KelMatTraceOutput::BindStream(KelMatTraceConst::Name name,
                                                KelMatTraceConst::Level level) {
  return KelMatTraceStream(TargetFor(name, level));
}

std::ostream* KelMatTraceOutput::TargetFor(KelMatTraceConst::Name name,
                                           KelMatTraceConst::Level level) const {
  return settings->IsTraceActive(name, level) ? output : nullptr;
}
