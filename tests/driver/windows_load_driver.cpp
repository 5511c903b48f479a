// Loads and frees the library several times, the way a host loads a module on
// demand. It is not linked with the library, so FreeLibrary really unloads it.
//
//   windows_load_driver <library> <rounds> [<directory>]
//
// Each round loads the library, leaves a line open on vtrace::info and frees
// the library again, then reports whether it is gone. With a directory, round
// N first points "KelMatTraceOut" at <directory>\trace-N.txt: every load reads
// the environment anew.
//
//   windows_load_driver <library> threads <count>
//
// Loads the library while <count> more threads wait, and writes one line on
// vtrace::info with text of its own to standard output in its middle: in the
// line while the process counts as one of a single thread, before it once
// the library has seen other threads.
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "KelMatTrace.h"

// <windows.h> as the library includes it: without ERROR among its macros.
#include "platform/KelMatTraceWindows.h"

namespace {

// The exported data is found by its decorated name.
#if defined(_MSC_VER)
const char kInfoSymbol[] = "?info@vtrace@@3VKelMatTrace@@A";
#else
const char kInfoSymbol[] = "_ZN6vtrace4infoE";
#endif

int Fail(const std::string& what) {
  std::cerr << what << " (error " << GetLastError() << ")" << std::endl;
  return 1;
}

using Marker = int (*)();

// The library's marker and its vtrace::info, or nullptr when one is missing.
KelMatTrace* InfoOf(HMODULE module) {
  // GetProcAddress types every symbol alike; going through void (*)() tells
  // the compiler the cast to the real type is meant.
  const auto marker = reinterpret_cast<Marker>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "NORVELD_TOBEX2_INTERNAL_KelMatLogger")));
  if (marker == nullptr || marker() != 1) return nullptr;
  return reinterpret_cast<KelMatTrace*>(GetProcAddress(module, kInfoSymbol));
}

DWORD WINAPI Wait(void* event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

int LoadBesideThreads(const char* library, int count) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (go == nullptr) return Fail("CreateEvent failed");
  std::vector<HANDLE> threads;
  for (int i = 0; i < count; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, &Wait, go, 0, nullptr);
    if (thread == nullptr) return Fail("CreateThread failed");
    threads.push_back(thread);
  }
  HMODULE module = LoadLibraryA(library);
  if (module == nullptr) return Fail("LoadLibrary failed");
  KelMatTrace* const info = InfoOf(module);
  if (info == nullptr) return Fail("exports missing");
  std::ostream& stream = *info;
  stream << "loaded beside " << count << " threads (";
  std::cout << "cout";
  stream << ")" << std::endl;
  SetEvent(go);
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  CloseHandle(go);
  if (!FreeLibrary(module)) return Fail("FreeLibrary failed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: windows_load_driver <library> <rounds> [<directory>]\n"
              << "       windows_load_driver <library> threads <count>" << std::endl;
    return 2;
  }
  const char* library = argv[1];
  if (argc > 3 && std::string(argv[2]) == "threads")
    return LoadBesideThreads(library, std::atoi(argv[3]));
  const int rounds = std::atoi(argv[2]);
  for (int round = 0; round < rounds; ++round) {
    if (argc > 3) {
      const std::string file = std::string(argv[3]) + "\\trace-" + std::to_string(round) + ".txt";
      _putenv_s("KelMatTraceOut", file.c_str());
    }
    HMODULE module = LoadLibraryA(library);
    if (module == nullptr) return Fail("LoadLibrary failed");
    KelMatTrace* const info = InfoOf(module);
    if (info == nullptr) return Fail("exports missing");
    // Only the standard stream interface is used: nothing of the library is
    // linked, and the open line is left for the unload to end.
    std::ostream& stream = *info;
    stream << "open line " << round;
    if (!FreeLibrary(module)) return Fail("FreeLibrary failed");
    if (GetModuleHandleA(library) != nullptr) return Fail("still loaded after FreeLibrary");
    std::cout << "round " << round << " unloaded" << std::endl;
  }
  return 0;
}
