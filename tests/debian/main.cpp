// A program built against the library unpacked from its Debian package.
#include <iostream>

#include "KelMatLoggerVersion.h"
#include "KelMatTrace.h"

int main() {
  vtrace::info.Log(__FILE__, __LINE__)
      << "from the package, " << KELMAT_LOGGER_VERSION_STRING << std::endl;
  return 0;
}
