#include "platform/KelMatTraceBacktrace.h"

#include <cstdint>

#include "foundations/KelMatTraceDecimal.h"
#include "foundations/KelMatTraceInline.h"
#include "foundations/KelMatTraceText.h"
#include "platform/KelMatTraceWindows.h"

#if defined(_WIN32)
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#else
#include <unwind.h>
#if defined(__linux__)
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif
#endif

// The frames of EmitFrames()'s caller are told from its own by its return
// address, which holds only while it has a frame of its own.
#if defined(_MSC_VER)
#define KELMAT_RETURN_ADDRESS() _ReturnAddress()
#else
#define KELMAT_RETURN_ADDRESS() __builtin_return_address(0)
#endif

namespace KelMatTraceBacktrace {
namespace {

// Frames walked at the most: the reported ones, the skipped ones and the
// handler's own above them. A bit per frame in Frames::interrupted.
constexpr int kCapacity = 64;
constexpr int kMaxSkip = 16;
// "+0x" and 16 digits and ")": what a symbol leaves free behind it.
constexpr std::size_t kSymbolTail = 20;

using Line = KelMatTraceText;

// A module's path, as much of it as fits, and where its last component
// starts.
struct Path {
  static constexpr std::size_t kCapacity = 384;
  char text[kCapacity + 1] = {};  // always terminated, for open()
  std::size_t length = 0;
  std::size_t nameAt = 0;
  bool clipped = false;
};

void Add(Path& path, char c) {
  if (path.length == Path::kCapacity) {
    path.clipped = true;
    return;
  }
  path.text[path.length++] = c;
  path.text[path.length] = '\0';
  if (c == '/' || c == '\\') path.nameAt = path.length;
}

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
  bool readable;
};

// A loaded file: its path, where its first byte is, and, on Linux, its
// mappings, which bound every read of its tables.
struct Module {
  static constexpr int kMaxRanges = 12;
  Path path;
  std::uintptr_t base = 0;
  bool headerMapped = false;  // `base` holds the file's first bytes, readable
  Range ranges[kMaxRanges];
  int rangeCount = 0;
};

bool Contains(const Module& module, std::uintptr_t address) {
  for (int i = 0; i < module.rangeCount; ++i) {
    if (address >= module.ranges[i].start && address < module.ranges[i].end) return true;
  }
  return false;
}

// Module lines follow the frames where modules have build IDs.
#if defined(__linux__)
constexpr bool kModuleLines = true;
#else
constexpr bool kModuleLines = false;
#endif

// A GNU build ID, as long as the tools make them (20 bytes) and longer.
struct BuildId {
  static constexpr std::size_t kCapacity = 32;
  unsigned char bytes[kCapacity];
  std::size_t length = 0;
};

struct Symbol {
  const char* name = nullptr;  // in memory, or null when it is in the file
  std::size_t length = 0;
  std::uintptr_t start = 0;
  std::uint64_t nameInFile = 0;  // where the file's string table holds it
};

bool FindModule(std::uintptr_t address, Module& module);
bool FindSymbol(const Module& module, std::uintptr_t address, Symbol& symbol);

// A module's full symbol table, read from a file with pread(): the loader
// maps the dynamic symbols alone.
struct SymbolFile {
  int fd = -1;
  std::uintptr_t bias = 0;  // what the loader added to the file's addresses
  std::uint64_t symbolsAt = 0;
  std::uint64_t count = 0;
  std::uint64_t stringsAt = 0;
  std::uint64_t stringsSize = 0;
};

bool OpenSymbolFile(const Module& module, SymbolFile& file);
void CloseSymbolFile(SymbolFile& file);
bool FindFileSymbol(const SymbolFile& file, std::uintptr_t address, Symbol& symbol);
void AppendFileText(Line& line, const SymbolFile& file, std::uint64_t offset, std::size_t keep);
bool FindBuildId(const Module& module, BuildId& id);

// Consecutive frames are mostly in one module: it is looked up once, and its
// symbol file is opened once.
class Resolver {
 public:
  Resolver() = default;
  ~Resolver() { CloseSymbolFile(file); }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  const Module* Find(std::uintptr_t address) {
    if (valid && Contains(module, address)) return &module;
    CloseSymbolFile(file);
    fileTried = false;
    valid = FindModule(address, module);
    return valid ? &module : nullptr;
  }

  // The symbol file of the module Find() gave last, or null.
  const SymbolFile* File() {
    if (!fileTried) {
      fileTried = true;
      OpenSymbolFile(module, file);
    }
    return file.fd >= 0 ? &file : nullptr;
  }

 private:
  Module module;
  bool valid = false;
  SymbolFile file;
  bool fileTried = false;
};

void AppendName(Line& line, const Path& path) {
  line.Append(path.text + path.nameAt, path.length - path.nameAt);
  if (path.clipped) line.Append("...");
}

// The frame's line; `base` is set to its module's base, or 0 without one.
std::size_t Format(int index, std::uintptr_t address, bool returnAddress, Resolver& resolver,
                   char* out, std::uintptr_t& base) {
  base = 0;
  Line line(out, kMaxLineLength);
  const int twoDigits = (index < 0 ? 0 : index % 100) * 2;
  line.Append("#");
  line.Append(&KelMatTraceDecimal::kPairs[twoDigits], 2);
  line.Append(" ");
  line.Hex(address, 16);
  // A return address is the instruction after the call; the call is the
  // frame's, and may be the last byte of its function.
  const std::uintptr_t lookup = returnAddress && address != 0 ? address - 1 : address;
  const Module* module = resolver.Find(lookup);
  if (module == nullptr || address < module->base) return line.Length();
  base = module->base;
  line.Append(" ");
  AppendName(line, module->path);
  // The exported symbol, as the loader names it; a closer one of the full
  // table, a static or hidden function, wins.
  Symbol symbol;
  bool found = FindSymbol(*module, lookup, symbol);
  const SymbolFile* file = resolver.File();
  Symbol local;
  if (file != nullptr && FindFileSymbol(*file, lookup, local) &&
      (!found || local.start > symbol.start)) {
    symbol = local;
    found = true;
  }
  if (found) {
    line.Append("(");
    if (symbol.name != nullptr) {
      line.AppendClipped(symbol.name, symbol.length, kSymbolTail);
    } else {
      AppendFileText(line, *file, symbol.nameInFile, kSymbolTail);
    }
    line.Append("+");
    line.Hex(address - symbol.start, 1);
    line.Append(")");
  } else {
    line.Append("+");
    line.Hex(address - module->base, 1);
  }
  return line.Length();
}

// "module /usr/lib/libc.so.6 build-id 4a1b... base 0x00007f0a12200000"
std::size_t FormatModule(const Module& module, const BuildId& id, char* out) {
  Line line(out, kMaxLineLength);
  line.Append("module ");
  line.Append(module.path.text, module.path.length);
  if (module.path.clipped) line.Append("...");
  if (id.length > 0) {
    line.Append(" build-id ");
    for (std::size_t i = 0; i < id.length; ++i) {
      const char digits[2] = {"0123456789abcdef"[id.bytes[i] >> 4],
                              "0123456789abcdef"[id.bytes[i] & 0xF]};
      line.Append(digits, 2);
    }
  }
  line.Append(" base ");
  line.Hex(module.base, 16);
  return line.Length();
}

// The frames of this thread, innermost first, from the one that walked them.
struct Frames {
  std::uintptr_t address[kCapacity];
  std::uint64_t interrupted = 0;  // bit i: frame i was stopped by a signal, its address exact
  int count = 0;
};

int Capture(Frames& frames);

// Where `address`, a return address, is among the frames; -1 if nowhere.
int Find(const Frames& frames, const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  for (int i = 0; i < frames.count; ++i) {
    if (frames.address[i] == wanted) return i;
  }
  return -1;
}

// The frame lines, then a line for each module they name, in the order they
// first appear. Not inlined: its buffers are not needed while the stack is
// walked.
KELMAT_OUT_OF_LINE void EmitFrom(const Frames& frames, int first, Emit emit, void* context) {
  Resolver resolver;
  char text[kMaxLineLength];
  // Each module's base, and the first frame in it.
  std::uintptr_t bases[kMaxFrames];
  unsigned char firstFrame[kMaxFrames];
  int baseCount = 0;
  for (int i = first, index = 0; i < frames.count && index < kMaxFrames; ++i, ++index) {
    const bool exact = (frames.interrupted >> i & 1) != 0;
    std::uintptr_t base = 0;
    emit(context, text, Format(index, frames.address[i], !exact, resolver, text, base));
    bool seen = base == 0;
    for (int b = 0; b < baseCount && !seen; ++b) seen = bases[b] == base;
    if (seen) continue;
    bases[baseCount] = base;
    firstFrame[baseCount++] = static_cast<unsigned char>(i);
  }
  for (int b = 0; kModuleLines && b < baseCount; ++b) {
    const int i = firstFrame[b];
    const bool exact = (frames.interrupted >> i & 1) != 0;
    const Module* module = resolver.Find(exact ? frames.address[i] : frames.address[i] - 1);
    if (module == nullptr) continue;
    BuildId id;
    if (!FindBuildId(*module, id)) id.length = 0;
    emit(context, text, FormatModule(*module, id, text));
  }
}

#if defined(_WIN32)

KELMAT_OUT_OF_LINE int Capture(Frames& frames) {
  // Older systems take fewer than 63 frames in all.
  void* addresses[kCapacity];
  frames.count = CaptureStackBackTrace(0, kCapacity - 2, addresses, nullptr);
  frames.interrupted = 0;
  for (int i = 0; i < frames.count; ++i) {
    frames.address[i] = reinterpret_cast<std::uintptr_t>(addresses[i]);
  }
  return frames.count;
}

bool FindModule(std::uintptr_t address, Module& module) {
  HMODULE handle = nullptr;
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(address), &handle) == 0) {
    return false;
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(handle, path, MAX_PATH);
  module.path = Path{};
  for (DWORD i = 0; i < length && i < MAX_PATH; ++i) Add(module.path, path[i]);
  module.base = reinterpret_cast<std::uintptr_t>(handle);
  module.rangeCount = 0;
  return true;
}

#else  // !_WIN32

_Unwind_Reason_Code OnFrame(_Unwind_Context* unwind, void* argument) {
  Frames& frames = *static_cast<Frames*>(argument);
  if (frames.count == kCapacity) return _URC_END_OF_STACK;
  // Set for the frame a signal interrupted: the unwinder passed the signal
  // trampoline into it, and its address is the interrupted instruction.
  int beforeInstruction = 0;
  const std::uintptr_t address = _Unwind_GetIPInfo(unwind, &beforeInstruction);
  if (address == 0) return _URC_END_OF_STACK;
  if (beforeInstruction != 0) frames.interrupted |= std::uint64_t{1} << frames.count;
  frames.address[frames.count++] = address;
  return _URC_NO_REASON;
}

#if defined(__linux__)

long ThisThread() { return syscall(SYS_gettid); }

void PauseAMillisecond() {
  const timespec millisecond{0, 1000000};
  syscall(SYS_nanosleep, &millisecond, nullptr);
}

// The unwinder reads each caller's frame where the frame below says it is: a
// smashed stack sends it to any address. A fault there ends the walk, not
// the process: while a thread walks, SIGSEGV and SIGBUS go to OnWalkFault(),
// which jumps back out of the unwinder. One thread walks at a time; a thread
// that faults meanwhile of its own waits for the walk to end and meets the
// disposition it had before.
constexpr int kGuarded[] = {SIGSEGV, SIGBUS};
std::atomic<long> walker{0};
sigjmp_buf walkEnd;
struct sigaction beforeWalk[2];
// Read from the global offset table, which the loader filled at load time: a
// first call through the PLT, in the handler, would bind it there.
void (*const volatile endWalk)(sigjmp_buf, int) = &siglongjmp;

void OnWalkFault(int number, siginfo_t* info, void*) {
  if (walker.load() == ThisThread()) endWalk(walkEnd, 1);
  for (int i = 0; i < 5000 && walker.load() != 0; ++i) PauseAMillisecond();
  // A fault happens again as this returns; a signal sent is sent again.
  if (info != nullptr && info->si_code <= 0) {
    syscall(SYS_rt_tgsigqueueinfo, getpid(), ThisThread(), number, info);
  }
}

class WalkGuard {
 public:
  WalkGuard() {
    const long self = ThisThread();
    long expected = 0;
    for (int i = 0; !walker.compare_exchange_strong(expected, self); ++i) {
      if (expected == self || i == 1000) return;
      expected = 0;
      PauseAMillisecond();
    }
    struct sigaction guard {};
    guard.sa_sigaction = &OnWalkFault;
    sigfillset(&guard.sa_mask);
    guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int i = 0; i < 2; ++i) sigaction(kGuarded[i], &guard, &beforeWalk[i]);
    // Every other signal waits: no handler runs in the middle of the walk.
    sigset_t others;
    sigfillset(&others);
    for (const int number : kGuarded) sigdelset(&others, number);
    pthread_sigmask(SIG_SETMASK, &others, &mask);
    held = true;
  }
  ~WalkGuard() {
    if (!held) return;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (int i = 0; i < 2; ++i) sigaction(kGuarded[i], &beforeWalk[i], nullptr);
    walker.store(0);
  }
  WalkGuard(const WalkGuard&) = delete;
  WalkGuard& operator=(const WalkGuard&) = delete;

  bool Held() const { return held; }

 private:
  sigset_t mask;
  bool held = false;
};

// The unwinder itself rather than glibc's backtrace(), which calls it: that
// loads libgcc_s with dlopen() at its first call, says nothing of which frame
// a signal interrupted, and is interposed by AddressSanitizer, whose frame
// would come first in the sanitizer build. The frames found before a fault
// are kept.
KELMAT_OUT_OF_LINE int Capture(Frames& frames) {
  frames.count = 0;
  frames.interrupted = 0;
  const WalkGuard guard;
  if (guard.Held() && sigsetjmp(walkEnd, 0) == 0) _Unwind_Backtrace(&OnFrame, &frames);
  return frames.count;
}

// Whether `count` elements of `size` bytes at `address` lie in one readable
// mapping of the module.
bool Readable(const Module& module, std::uintptr_t address, std::size_t count, std::size_t size) {
  for (int i = 0; i < module.rangeCount; ++i) {
    const Range& r = module.ranges[i];
    if (r.readable && address >= r.start && address < r.end && count <= (r.end - address) / size) {
      return true;
    }
  }
  return false;
}

// The one place where an address read as a number becomes a pointer.
template <typename T>
const T* At(std::uintptr_t address) {
  return reinterpret_cast<const T*>(address);  // NOLINT(performance-no-int-to-ptr)
}

int OpenForReading(const char* path) {
  int fd = -1;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// /proc/self/maps, a character at a time through a small buffer.
class MapsFile {
 public:
  MapsFile() : fd(OpenForReading("/proc/self/maps")) {}
  ~MapsFile() {
    if (fd >= 0) close(fd);
  }
  MapsFile(const MapsFile&) = delete;
  MapsFile& operator=(const MapsFile&) = delete;

  bool IsOpen() const { return fd >= 0; }

  // The next character, or '\0' at the end (the file holds none).
  char Next() {
    if (at == end) {
      ssize_t got = 0;
      do {
        got = read(fd, buffer, sizeof buffer);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return '\0';
      at = 0;
      end = static_cast<std::size_t>(got);
    }
    return buffer[at++];
  }

  // The number in `base` up to the first character that is none of its
  // digits, given in `stop`.
  std::uint64_t Number(unsigned base, char& stop) {
    std::uint64_t value = 0;
    for (;;) {
      const char c = Next();
      const unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                             : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                    : base;
      if (digit >= base) {
        stop = c;
        return value;
      }
      value = value * base + digit;
    }
  }

 private:
  int fd = -1;
  char buffer[256];
  std::size_t at = 0;
  std::size_t end = 0;
};

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t offset = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool readable = false;
};

// One line up to its path, "start-end perms offset major:minor inode"; false
// at the end of the file or on a line of another shape. The path follows,
// for ReadPath().
bool ReadMapping(MapsFile& maps, Mapping& m) {
  char stop = '\0';
  m.start = maps.Number(16, stop);
  if (stop != '-') return false;
  m.end = maps.Number(16, stop);
  if (stop != ' ') return false;
  m.readable = maps.Next() == 'r';
  for (int i = 0; i < 3; ++i) maps.Next();
  if (maps.Next() != ' ') return false;
  m.offset = maps.Number(16, stop);
  if (stop != ' ') return false;
  const std::uint64_t major = maps.Number(16, stop);
  if (stop != ':') return false;
  const std::uint64_t minor = maps.Number(16, stop);
  if (stop != ' ') return false;
  m.device = major << 32 | minor;
  m.inode = maps.Number(10, stop);
  return stop == ' ' || stop == '\n';
}

// The rest of the line, into `path` (or nowhere).
void ReadPath(MapsFile& maps, Path* path) {
  if (path != nullptr) *path = Path{};
  char c = maps.Next();
  while (c == ' ') c = maps.Next();
  for (; c != '\n' && c != '\0'; c = maps.Next()) {
    if (path != nullptr) Add(*path, c);
  }
}

bool IsVdso(const Path& path) {
  static const char kVdso[] = "[vdso]";
  if (path.length != sizeof kVdso - 1) return false;
  for (std::size_t i = 0; i < path.length; ++i) {
    if (path.text[i] != kVdso[i]) return false;
  }
  return true;
}

// A module is the run of consecutive mappings of one file; its base is where
// the file's offset 0 is mapped, as the loader counts it. The vDSO is a
// module too; other anonymous memory (heap, stacks, generated code) is none.
bool FindModule(std::uintptr_t address, Module& module) {
  MapsFile maps;
  if (!maps.IsOpen()) return false;
  Mapping m;
  bool found = false;
  bool inModule = false;
  bool baseSeen = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  while (ReadMapping(maps, m)) {
    const bool sameFile = inModule && m.inode != 0 && m.inode == inode && m.device == device;
    if (sameFile) {
      ReadPath(maps, nullptr);
    } else {
      if (found) return true;
      // The path of a run that holds no module is dropped by the next one.
      ReadPath(maps, &module.path);
      inModule = m.inode != 0 || IsVdso(module.path);
      if (!inModule) {
        if (address >= m.start && address < m.end) return false;
        continue;
      }
      module.rangeCount = 0;
      module.base = m.start >= m.offset ? m.start - m.offset : m.start;
      module.headerMapped = false;
      baseSeen = false;
      device = m.device;
      inode = m.inode;
    }
    if (m.offset == 0 && !baseSeen) {
      baseSeen = true;
      module.base = m.start;
      module.headerMapped = m.readable;
    }
    if (module.rangeCount < Module::kMaxRanges) {
      module.ranges[module.rangeCount++] = Range{m.start, m.end, m.readable};
    }
    if (address >= m.start && address < m.end) found = true;
  }
  return found;
}

using Header = ElfW(Ehdr);
using Segment = ElfW(Phdr);
using Section = ElfW(Shdr);
using Dynamic = ElfW(Dyn);
using Entry = ElfW(Sym);
using Note = ElfW(Nhdr);

bool IsElf(const Header& header) {
  const unsigned char* ident = header.e_ident;
  return ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
         ident[EI_MAG3] == ELFMAG3 &&
         ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
}

// Copies `size` bytes at `at`, false unless they could all be read: from the
// module's readable mappings, or from a file with pread().
class MemoryReader {
 public:
  explicit MemoryReader(const Module& in) : module(in) {}
  bool operator()(std::uint64_t at, void* out, std::size_t size) const {
    if (!Readable(module, static_cast<std::uintptr_t>(at), size, 1)) return false;
    const char* from = At<char>(static_cast<std::uintptr_t>(at));
    for (std::size_t i = 0; i < size; ++i) static_cast<char*>(out)[i] = from[i];
    return true;
  }

 private:
  const Module& module;
};

// As many bytes as the file has there, up to `size`.
std::size_t ReadUpTo(int fd, std::uint64_t at, void* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

class FileReader {
 public:
  explicit FileReader(int in) : fd(in) {}
  bool operator()(std::uint64_t at, void* out, std::size_t size) const {
    return ReadUpTo(fd, at, out, size) == size;
  }

 private:
  const int fd;
};

// The image's first loaded segment, which maps offset 0 at its base.
template <typename Read>
bool FirstLoad(const Read& read, std::uint64_t imageAt, const Header& header, Segment& load) {
  if (header.e_phentsize != sizeof(Segment)) return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    if (!read(imageAt + header.e_phoff + i * sizeof(Segment), &load, sizeof load)) return false;
    if (load.p_type == PT_LOAD) return true;
  }
  return false;
}

// What the loader added to every address of the module's file.
bool LoadBias(const Module& module, std::uintptr_t& bias) {
  const MemoryReader read(module);
  Header header;
  Segment load;
  if (!module.headerMapped || !read(module.base, &header, sizeof header) || !IsElf(header) ||
      !FirstLoad(read, module.base, header, load) || load.p_vaddr - load.p_offset > module.base) {
    return false;
  }
  bias = module.base - (load.p_vaddr - load.p_offset);
  return true;
}

// The GNU build ID among the notes of an image, mapped (`bias` is then added
// to each segment's address) or in its file.
template <typename Read>
bool FindBuildIdIn(const Read& read, std::uint64_t imageAt, bool mapped, std::uintptr_t bias,
                   BuildId& id) {
  Header header;
  if (!read(imageAt, &header, sizeof header) || !IsElf(header) ||
      header.e_phentsize != sizeof(Segment)) {
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Segment segment;
    if (!read(imageAt + header.e_phoff + i * sizeof segment, &segment, sizeof segment))
      return false;
    if (segment.p_type != PT_NOTE) continue;
    const std::uint64_t notes = mapped ? bias + segment.p_vaddr : segment.p_offset;
    const std::uint64_t size = mapped ? segment.p_memsz : segment.p_filesz;
    const std::uint64_t align = segment.p_align == 8 ? 8 : 4;
    const auto padded = [align](std::uint64_t n) { return (n + align - 1) & ~(align - 1); };
    for (std::uint64_t at = 0; at + sizeof(Note) <= size;) {
      Note note;
      if (!read(notes + at, &note, sizeof note)) break;
      const std::uint64_t name = notes + at + sizeof note;
      const std::uint64_t description = name + padded(note.n_namesz);
      char owner[4];
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && note.n_descsz > 0 &&
          note.n_descsz <= BuildId::kCapacity && read(name, owner, 4) && owner[0] == 'G' &&
          owner[1] == 'N' && owner[2] == 'U' && owner[3] == '\0' &&
          read(description, id.bytes, note.n_descsz)) {
        id.length = note.n_descsz;
        return true;
      }
      at += sizeof note + padded(note.n_namesz) + padded(note.n_descsz);
    }
  }
  return false;
}

bool FindBuildId(const Module& module, BuildId& id) {
  std::uintptr_t bias = 0;
  return LoadBias(module, bias) && FindBuildIdIn(MemoryReader(module), module.base, true, bias, id);
}

bool SameBuildId(const BuildId& a, const BuildId& b) {
  if (a.length != b.length) return false;
  for (std::size_t i = 0; i < a.length; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  return true;
}

// The file's full symbol table and its strings.
bool FindSymbolTable(int fd, SymbolFile& file) {
  const FileReader read(fd);
  Header header;
  if (!read(0, &header, sizeof header) || !IsElf(header) || header.e_shentsize != sizeof(Section) ||
      header.e_shoff == 0) {
    return false;
  }
  std::uint64_t sections = header.e_shnum;
  Section section;
  // Past 0xff00 sections their number is kept in the first one.
  if (sections == 0 && read(header.e_shoff, &section, sizeof section)) sections = section.sh_size;
  for (std::uint64_t i = 0; i < sections; ++i) {
    if (!read(header.e_shoff + i * sizeof section, &section, sizeof section)) return false;
    if (section.sh_type != SHT_SYMTAB || section.sh_entsize != sizeof(Entry)) continue;
    Section strings;
    if (section.sh_link >= sections ||
        !read(header.e_shoff + section.sh_link * sizeof strings, &strings, sizeof strings) ||
        strings.sh_type != SHT_STRTAB) {
      return false;
    }
    file.symbolsAt = section.sh_offset;
    file.count = section.sh_size / sizeof(Entry);
    file.stringsAt = strings.sh_offset;
    file.stringsSize = strings.sh_size;
    return file.count > 0;
  }
  return false;
}

void CloseSymbolFile(SymbolFile& file) {
  if (file.fd >= 0) close(file.fd);
  file.fd = -1;
}

// The module's own file when it is the one mapped and has its full symbol
// table; otherwise, for a stripped module, the file of its debugging
// information that the build ID names. A file of another build ID is not
// the module's: it changed on disk after it was loaded.
bool OpenSymbolFile(const Module& module, SymbolFile& file) {
  file = SymbolFile{};
  BuildId loaded;
  if (module.path.clipped || module.path.length == 0 || module.path.text[0] != '/' ||
      !LoadBias(module, file.bias)) {
    return false;
  }
  const bool identified = FindBuildId(module, loaded);
  file.fd = OpenForReading(module.path.text);
  if (file.fd >= 0) {
    BuildId onDisk;
    const bool same = !identified || (FindBuildIdIn(FileReader(file.fd), 0, false, 0, onDisk) &&
                                      SameBuildId(loaded, onDisk));
    if (same && FindSymbolTable(file.fd, file)) return true;
    CloseSymbolFile(file);
  }
  if (!identified) return false;
  static const char kDebug[] = "/usr/lib/debug/.build-id/";
  char path[sizeof kDebug + 2 * BuildId::kCapacity + 8];
  Line line(path, sizeof path - 1);
  line.Append(kDebug);
  for (std::size_t i = 0; i < loaded.length; ++i) {
    const char digits[2] = {"0123456789abcdef"[loaded.bytes[i] >> 4],
                            "0123456789abcdef"[loaded.bytes[i] & 0xF]};
    line.Append(digits, 2);
    if (i == 0) line.Append("/");
  }
  line.Append(".debug");
  path[line.Length()] = '\0';
  file.fd = OpenForReading(path);
  if (file.fd >= 0 && FindSymbolTable(file.fd, file)) return true;
  CloseSymbolFile(file);
  return false;
}

// Room for many entries of a symbol table at once: a large table is read in
// a few calls. One thread has it at a time; another reads a few entries at
// a time on its own stack.
std::atomic<bool> scratchTaken{false};
constexpr std::size_t kScratchEntries = 2048;
Entry scratch[kScratchEntries];

class ScratchEntries {
 public:
  ScratchEntries() : held(!scratchTaken.exchange(true)) {}
  ~ScratchEntries() {
    if (held) scratchTaken.store(false);
  }
  ScratchEntries(const ScratchEntries&) = delete;
  ScratchEntries& operator=(const ScratchEntries&) = delete;

  bool Held() const { return held; }

 private:
  const bool held;
};

// The function of the full table that holds the address, as the dynamic
// search below chooses: the highest of those that hold it within their size
// (or at their start, without one).
bool FindFileSymbol(const SymbolFile& file, std::uintptr_t address, Symbol& symbol) {
  constexpr std::size_t kFew = 8;
  Entry few[kFew];
  const ScratchEntries many;
  Entry* const chunk = many.Held() ? scratch : few;
  const std::size_t room = many.Held() ? kScratchEntries : kFew;
  bool found = false;
  for (std::uint64_t first = 0; first < file.count; first += room) {
    const std::size_t count =
        file.count - first < room ? static_cast<std::size_t>(file.count - first) : room;
    if (ReadUpTo(file.fd, file.symbolsAt + first * sizeof(Entry), chunk, count * sizeof(Entry)) !=
        count * sizeof(Entry)) {
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& e = chunk[i];
      const unsigned type = e.st_info & 0xF;
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || e.st_shndx == SHN_UNDEF ||
          e.st_name == 0 || e.st_name >= file.stringsSize) {
        continue;
      }
      const std::uintptr_t start = file.bias + e.st_value;
      if (address < start || (e.st_size == 0 ? address != start : address - start >= e.st_size)) {
        continue;
      }
      if (!found || start > symbol.start) {
        symbol = Symbol{};
        symbol.start = start;
        symbol.nameInFile = e.st_name;
        found = true;
      }
    }
  }
  return found;
}

// The string at `offset` of the file's string table, cut as AppendClipped()
// cuts.
void AppendFileText(Line& line, const SymbolFile& file, std::uint64_t offset, std::size_t keep) {
  const std::uint64_t most = file.stringsSize - offset;
  line.AppendFilled(most < kMaxLineLength ? static_cast<std::size_t>(most) : kMaxLineLength, keep,
                    [&file, offset](char* out, std::size_t size) {
                      return ReadUpTo(file.fd, file.stringsAt + offset, out, size);
                    });
}

// Where a module's dynamic symbols are, all addresses absolute.
struct Tables {
  std::uintptr_t bias = 0;  // what the loader added to every address of the file
  std::uintptr_t symbols = 0;
  std::uintptr_t strings = 0;
  std::size_t stringsSize = 0;
  std::uintptr_t hash = 0;
  std::uintptr_t gnuHash = 0;
};

bool ReadTables(const Module& module, Tables& tables) {
  if (!LoadBias(module, tables.bias)) return false;
  const Header& header = *At<Header>(module.base);
  const std::uintptr_t segmentsAt = module.base + header.e_phoff;
  if (!Readable(module, segmentsAt, header.e_phnum, sizeof(Segment))) return false;
  const Segment* segments = At<Segment>(segmentsAt);
  const Segment* dynamicSegment = nullptr;
  for (int i = 0; i < header.e_phnum; ++i) {
    if (segments[i].p_type == PT_DYNAMIC) dynamicSegment = &segments[i];
  }
  if (dynamicSegment == nullptr) return false;
  const std::uintptr_t bias = tables.bias;
  // glibc relocates the dynamic section's addresses where it can write it;
  // the vDSO's, and those of systems that keep it read-only, are not.
  const auto absolute = [bias](std::uintptr_t value) {
    return value < bias ? value + bias : value;
  };
  const std::uintptr_t dynamicAt = bias + dynamicSegment->p_vaddr;
  const std::size_t dynamicCount = dynamicSegment->p_memsz / sizeof(Dynamic);
  if (!Readable(module, dynamicAt, dynamicCount, sizeof(Dynamic))) return false;
  std::size_t entrySize = sizeof(Entry);
  const Dynamic* dynamic = At<Dynamic>(dynamicAt);
  for (std::size_t i = 0; i < dynamicCount && dynamic[i].d_tag != DT_NULL; ++i) {
    const Dynamic& d = dynamic[i];
    switch (d.d_tag) {
      case DT_SYMTAB:
        tables.symbols = absolute(d.d_un.d_ptr);
        break;
      case DT_STRTAB:
        tables.strings = absolute(d.d_un.d_ptr);
        break;
      case DT_STRSZ:
        tables.stringsSize = d.d_un.d_val;
        break;
      case DT_SYMENT:
        entrySize = d.d_un.d_val;
        break;
      case DT_HASH:
        tables.hash = absolute(d.d_un.d_ptr);
        break;
      case DT_GNU_HASH:
        tables.gnuHash = absolute(d.d_un.d_ptr);
        break;
      default:
        break;
    }
  }
  return tables.symbols != 0 && tables.strings != 0 && entrySize == sizeof(Entry) &&
         Readable(module, tables.strings, tables.stringsSize, 1);
}

// The symbol dladdr() would give: among the defined ones that are not
// thread-local and hold the address within their size (or at it, without
// one), the highest; of equal ones, the first in the order glibc visits them.
class SymbolSearch {
 public:
  SymbolSearch(const Module& in, const Tables& found, std::uintptr_t wanted)
      : module(in), tables(found), address(wanted) {}

  const Entry* Best() const { return best; }

  // False when the entry cannot be read.
  bool Consider(std::size_t index) {
    const std::uintptr_t at = tables.symbols + index * sizeof(Entry);
    if (!Readable(module, at, 1, sizeof(Entry))) return false;
    const Entry& e = *At<Entry>(at);
    if ((e.st_shndx == SHN_UNDEF && e.st_value == 0) || e.st_shndx == SHN_ABS ||
        (e.st_info & 0xF) == STT_TLS || e.st_name == 0 || e.st_name >= tables.stringsSize) {
      return true;
    }
    const std::uintptr_t start = tables.bias + e.st_value;
    if (address < start || (e.st_size == 0 ? address != start : address - start >= e.st_size)) {
      return true;
    }
    if (best == nullptr || best->st_value < e.st_value) best = &e;
    return true;
  }

 private:
  const Module& module;
  const Tables& tables;
  const std::uintptr_t address;
  const Entry* best = nullptr;
};

// Each bucket of a GNU hash table starts a chain of symbols, which ends at
// the entry whose lowest bit is set.
void SearchGnuHash(const Module& module, std::uintptr_t table, SymbolSearch& search) {
  if (!Readable(module, table, 4, sizeof(std::uint32_t))) return;
  const auto* header = At<std::uint32_t>(table);
  const std::uint32_t buckets = header[0];
  const std::uint32_t firstHashed = header[1];
  const std::uintptr_t bucketsAt = table + 16 + std::uintptr_t{header[2]} * sizeof(ElfW(Addr));
  if (!Readable(module, bucketsAt, buckets, sizeof(std::uint32_t))) return;
  const std::uintptr_t chains = bucketsAt + std::uintptr_t{buckets} * sizeof(std::uint32_t);
  for (std::uint32_t b = 0; b < buckets; ++b) {
    std::uint32_t i = At<std::uint32_t>(bucketsAt)[b];
    if (i == 0 || i < firstHashed) continue;
    for (;; ++i) {
      const std::uintptr_t link = chains + std::uintptr_t{i - firstHashed} * sizeof(std::uint32_t);
      if (!Readable(module, link, 1, sizeof(std::uint32_t)) || !search.Consider(i) ||
          (*At<std::uint32_t>(link) & 1) != 0) {
        break;
      }
    }
  }
}

bool FindSymbol(const Module& module, std::uintptr_t address, Symbol& symbol) {
  Tables tables;
  if (!ReadTables(module, tables)) return false;
  SymbolSearch search(module, tables, address);
  if (tables.gnuHash != 0) {
    SearchGnuHash(module, tables.gnuHash, search);
  } else {
    // Every entry, the string table following the symbol table as glibc
    // assumes, or as many as the old hash table's chains.
    std::size_t count =
        tables.strings > tables.symbols ? (tables.strings - tables.symbols) / sizeof(Entry) : 0;
    if (tables.hash != 0 && Readable(module, tables.hash, 2, sizeof(std::uint32_t))) {
      count = At<std::uint32_t>(tables.hash)[1];
    }
    for (std::size_t i = 0; i < count && search.Consider(i); ++i) {
    }
  }
  const Entry* best = search.Best();
  if (best == nullptr) return false;
  symbol.name = At<char>(tables.strings + best->st_name);
  const std::size_t most = tables.stringsSize - best->st_name;
  symbol.length = 0;
  while (symbol.length < most && symbol.name[symbol.length] != '\0') ++symbol.length;
  symbol.start = tables.bias + best->st_value;
  return true;
}

std::uintptr_t InterruptedInstruction(const void* machineContext) {
  if (machineContext == nullptr) return 0;
  const auto& signalContext = *static_cast<const ucontext_t*>(machineContext);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(signalContext.uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(signalContext.uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(signalContext.uc_mcontext.pc);
#else
  (void)signalContext;
  return 0;
#endif
}

#else  // neither Windows nor Linux: addresses alone, walked unguarded

KELMAT_OUT_OF_LINE int Capture(Frames& frames) {
  frames.count = 0;
  frames.interrupted = 0;
  _Unwind_Backtrace(&OnFrame, &frames);
  return frames.count;
}

bool FindModule(std::uintptr_t, Module&) { return false; }
std::uintptr_t InterruptedInstruction(const void*) { return 0; }

#endif
#endif  // !_WIN32

#if !defined(__linux__)
bool FindBuildId(const Module&, BuildId&) { return false; }
bool FindSymbol(const Module&, std::uintptr_t, Symbol&) { return false; }
bool OpenSymbolFile(const Module&, SymbolFile&) { return false; }
void CloseSymbolFile(SymbolFile&) {}
bool FindFileSymbol(const SymbolFile&, std::uintptr_t, Symbol&) { return false; }
void AppendFileText(Line&, const SymbolFile&, std::uint64_t, std::size_t) {}
#endif

void EmitFromCaller(const Frames& frames, const void* caller, int skip, Emit emit, void* context) {
  int first = Find(frames, caller);
  if (first < 0) first = 0;
  first += skip < 0 ? 0 : skip > kMaxSkip ? kMaxSkip : skip;
  EmitFrom(frames, first, emit, context);
}

void Discard(void*, const char*, std::size_t) {}

}  // namespace

void Prepare() noexcept {
  // The first walk and the first report bind every call they make; a
  // module loaded later is found in /proc/self/maps at the crash.
  static const bool prepared = [] {
    Frames frames;
    Capture(frames);
    if (frames.count > 0) EmitFrom(frames, 0, &Discard, nullptr);
    return true;
  }();
  (void)prepared;
}

void EmitFault(bool hasAddress, const void* address, unsigned long thread, Emit emit,
               void* context) noexcept {
  if (emit == nullptr) return;
  char text[64];
  Line line(text, sizeof text);
  if (hasAddress) {
    line.Append("fault address ");
    line.Hex(reinterpret_cast<std::uintptr_t>(address), 16);
    line.Append(", ");
  }
  line.Append("thread ");
  line.Decimal(thread);
  emit(context, text, line.Length());
}

KELMAT_OUT_OF_LINE void EmitFrames(int skip, Emit emit, void* context) noexcept {
  if (emit == nullptr) return;
  Frames frames;
  Capture(frames);
  EmitFromCaller(frames, KELMAT_RETURN_ADDRESS(), skip, emit, context);
}

KELMAT_OUT_OF_LINE void EmitInterruptedFrames(const void* machineContext, Emit emit,
                                              void* context) noexcept {
  if (emit == nullptr) return;
#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
  if (machineContext != nullptr) {
    // The context is where the exception stopped the thread: it is unwound
    // from there with the tables the system's dispatcher uses, a function
    // without one being a leaf whose return address is on top of its stack.
    CONTEXT walk = *static_cast<const CONTEXT*>(machineContext);
    // The stack's committed pages, from this frame up to its base: the
    // interrupted frames lie there, and every read of the walk stays there.
    MEMORY_BASIC_INFORMATION stack{};
    if (VirtualQuery(&walk, &stack, sizeof stack) == 0) return;
    const auto low = reinterpret_cast<DWORD64>(stack.BaseAddress);
    const auto high = low + stack.RegionSize;
    Resolver resolver;
    char text[kMaxLineLength];
    std::uintptr_t base = 0;
    for (int index = 0; index < kMaxFrames && walk.Rip != 0; ++index) {
      emit(context, text, Format(index, walk.Rip, index != 0, resolver, text, base));
      if (walk.Rsp < low || walk.Rsp + 8 > high) break;
      const DWORD64 previous = walk.Rsp;
      DWORD64 imageBase = 0;
      PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(walk.Rip, &imageBase, nullptr);
      if (function == nullptr) {
        walk.Rip = *reinterpret_cast<const DWORD64*>(walk.Rsp);
        walk.Rsp += 8;
      } else {
        PVOID handlerData = nullptr;
        DWORD64 establisher = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, walk.Rip, function, &walk, &handlerData,
                         &establisher, nullptr);
      }
      if (walk.Rsp <= previous) break;
    }
    return;
  }
  Frames frames;
  Capture(frames);
  EmitFromCaller(frames, KELMAT_RETURN_ADDRESS(), 0, emit, context);
#else
  Frames frames;
  Capture(frames);
  for (int i = 0; i < frames.count; ++i) {
    if ((frames.interrupted >> i & 1) != 0) return EmitFrom(frames, i, emit, context);
  }
#if !defined(_WIN32)
  // The unwinder stopped at the signal trampoline, or could not walk at all:
  // what it could not pass, the context still tells.
  const std::uintptr_t instruction = InterruptedInstruction(machineContext);
  if (instruction != 0) {
    frames.address[0] = instruction;
    frames.interrupted = 1;
    frames.count = 1;
    return EmitFrom(frames, 0, emit, context);
  }
#else
  (void)machineContext;
#endif
  EmitFromCaller(frames, KELMAT_RETURN_ADDRESS(), 0, emit, context);
#endif
}

std::size_t FormatFrame(int index, const void* address, bool returnAddress, char* out) noexcept {
  Resolver resolver;
  std::uintptr_t base = 0;
  return Format(index, reinterpret_cast<std::uintptr_t>(address), returnAddress, resolver, out,
                base);
}

}  // namespace KelMatTraceBacktrace
