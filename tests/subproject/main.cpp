// A program of a project that builds KelMatLogger as one of its own parts.
#include <iostream>

#include "KelMatLoggerVersion.h"
#include "KelMatTrace.h"

int main() {
  vtrace::info.Log(__FILE__, __LINE__)
      << "built as a subproject, " << KELMAT_LOGGER_VERSION_STRING << std::endl;
  return 0;
}
