#include "config/KelMatTraceOutput.h"

#include <iostream>

#include "config/KelMatTraceCrash.h"
#include "config/KelMatTraceSettings.h"
#include "platform/KelMatTraceLock.h"

KelMatTraceOutput::KelMatTraceOutput()
    : output(nullptr), settings(&KelMatTraceSettings::Instance()) {
  Reload();
}

KelMatTraceOutput::~KelMatTraceOutput() {
  const KelMatTraceLock::Guard guard;
  // Whichever stream left the file's last line open (one that outlives the
  // library, or was never destroyed), the file ends with a line feed.
  fileStream.File().EndOpenLine();
  CloseFile();
  output = nullptr;
}

void KelMatTraceOutput::CloseFile() {
  // No handler may write to a descriptor that is closed, or reused by then.
  KelMatTraceCrash::Disarm();
  fileStream.File().Close();
  openPath = KelUnicodeString();
}

bool KelMatTraceOutput::Reload(FileMode mode) {
  const KelMatTraceLock::Guard guard;
  // A reload opens and closes files and may write its error line.
  KelMatTraceLock::BeforeCancellationPoint();
  settings->Reload();
  // Streams bound meanwhile get the old output until the new one is ready;
  // the old one may be the file stream, which outlives every reload.
  std::ostream* const next = SetUpOutput(mode);
  output.store(next, std::memory_order_release);
  // Fatal signals write the trace file out while it is the output, and only
  // then.
  if (next == &fileStream) {
    KelMatTraceCrash::Arm(&fileStream.File(), KelMatTraceSettings::TimeStampOff());
  } else {
    KelMatTraceCrash::Disarm();
  }
  // With tracing on, no output means the named file could not be opened.
  return next != nullptr || !settings->IsEnabled();
}

std::ostream* KelMatTraceOutput::SetUpOutput(FileMode mode) {
  const KelUnicodeString& path = settings->OutputPath();
  const bool keep = mode == FileMode::KeepIfSamePath && fileStream.File().IsOpen() &&
                    !path.IsNull() && path == openPath;
  // Kept or closed, the file on disk holds every line written before the
  // change, so switching tracing off leaves a complete file behind.
  if (keep) {
    fileStream.flush();
  } else {
    CloseFile();
  }

  fileStream.File().SetWriteEachLine(settings->WritesEachLine());
  if (!settings->IsEnabled()) {
    // The file is kept for when tracing comes back on, but streams still bound
    // to it must not write while tracing is off; they treat it as no target,
    // so their lines are not ended by line feeds that are dropped.
    if (keep) fileStream.Mute(true);
    return nullptr;
  }
  if (path.IsNull()) {
    return &std::cout;
  }
  if (keep) {
    fileStream.Mute(false);
    return &fileStream;
  }

  if (fileStream.File().Open(path.ConvertToChar(), settings->AppendsToFile())) {
    fileStream.Mute(false);
    openPath = path;
    return &fileStream;
  }
  // The application may have set an exception mask on std::cout; the library
  // never throws from its own code.
  try {
    std::cout << "Error initializing KelMatTrace, invalid output file : " << path.ConvertToChar()
              << std::endl;
  } catch (const std::ios_base::failure&) {
  }
  return nullptr;
}

bool KelMatTraceOutput::WriteOutEndedLines() {
  const KelMatTraceLock::Guard guard;
  // False while bytes it was to write are lost (the file reports the loss
  // before the next text it takes).
  return output.load(std::memory_order_relaxed) != &fileStream ||
         fileStream.File().WriteOutEndedLines();
}

KelMatTraceStream KelMatTraceOutput::BindStream(KelMatTraceConst::Name name,
                                                KelMatTraceConst::Level level) {
  return KelMatTraceStream(TargetFor(name, level));
}
