#include "KelEnv.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Both forms copy the name and value into the environment: POSIX putenv()
// would keep the caller's pointer, which dangles once the caller's text is
// destroyed.

extern "C" const char* KelGetEnv(const char* name) {
  if (name == nullptr) return nullptr;
  return std::getenv(name);
}

extern "C" int KelPutEnv(const char* assignment) {
  if (assignment == nullptr) return -1;
  const char* equals = std::strchr(assignment, '=');
  if (equals == nullptr || equals == assignment) return -1;
  const std::string name(assignment, equals);
  const char* value = equals + 1;
#if defined(_WIN32)
  // An empty value removes the variable here too.
  return _putenv_s(name.c_str(), value) == 0 ? 0 : -1;
#else
  if (*value == '\0') return unsetenv(name.c_str()) == 0 ? 0 : -1;
  return setenv(name.c_str(), value, 1) == 0 ? 0 : -1;
#endif
}
