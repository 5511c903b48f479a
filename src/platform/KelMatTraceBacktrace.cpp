#include "platform/KelMatTraceBacktrace.h"

#include <cstdint>

#include "foundations/KelMatTraceDecimal.h"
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
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#endif
#endif

// The frames of EmitFrames()'s caller are told from its own by its return
// address, which holds only while it has a frame of its own.
#if defined(_MSC_VER)
#define KELMAT_NOINLINE __declspec(noinline)
#define KELMAT_RETURN_ADDRESS() _ReturnAddress()
#else
#define KELMAT_NOINLINE __attribute__((noinline))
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

// A line being written into a caller's buffer; what does not fit is dropped.
class Line {
 public:
  Line(char* out, std::size_t room) : text(out), capacity(room) {}

  std::size_t Length() const { return length; }

  void Append(const char* part, std::size_t size) {
    if (size > capacity - length) size = capacity - length;
    for (std::size_t i = 0; i < size; ++i) text[length++] = part[i];
  }
  template <std::size_t N>
  void Append(const char (&literal)[N]) {
    Append(literal, N - 1);
  }

  // `part`, cut to leave `keep` bytes free and then ended by "...".
  void AppendClipped(const char* part, std::size_t size, std::size_t keep) {
    const std::size_t room = capacity - length > keep ? capacity - length - keep : 0;
    if (size <= room) return Append(part, size);
    if (room > 3) Append(part, room - 3);
    Append("...");
  }

  // 0x and the digits, at least `digits` of them.
  void Hex(std::uint64_t value, int digits) {
    char reversed[16];
    int count = 0;
    do {
      reversed[count++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0 || count < digits);
    Append("0x");
    while (count > 0) Append(&reversed[--count], 1);
  }

  void Decimal(unsigned long value) {
    char digits[KelMatTraceDecimal::kMaxLength];
    const char* end = KelMatTraceDecimal::Write(digits, value);
    Append(digits, static_cast<std::size_t>(end - digits));
  }

 private:
  char* const text;
  const std::size_t capacity;
  std::size_t length = 0;
};

// The last component of a path, as much of it as fits.
struct Name {
  static constexpr std::size_t kCapacity = 128;
  char text[kCapacity];
  std::size_t length = 0;
  bool clipped = false;
};

void Add(Name& name, char c) {
  if (c == '/' || c == '\\') {
    name.length = 0;
    name.clipped = false;
  } else if (name.length < Name::kCapacity) {
    name.text[name.length++] = c;
  } else {
    name.clipped = true;
  }
}

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
  bool readable;
};

// A loaded file: its name, where its first byte is, and, on Linux, its
// mappings, which bound every read of its tables.
struct Module {
  static constexpr int kMaxRanges = 12;
  Name name;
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

struct Symbol {
  const char* name = nullptr;
  std::size_t length = 0;
  std::uintptr_t start = 0;
};

bool FindModule(std::uintptr_t address, Module& module);
bool FindSymbol(const Module& module, std::uintptr_t address, Symbol& symbol);

// Consecutive frames are mostly in one module: it is looked up once.
class Resolver {
 public:
  const Module* Find(std::uintptr_t address) {
    if (valid && Contains(module, address)) return &module;
    valid = FindModule(address, module);
    return valid ? &module : nullptr;
  }

 private:
  Module module;
  bool valid = false;
};

std::size_t Format(int index, std::uintptr_t address, bool returnAddress, Resolver& resolver,
                   char* out) {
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
  line.Append(" ");
  line.Append(module->name.text, module->name.length);
  if (module->name.clipped) line.Append("...");
  Symbol symbol;
  if (FindSymbol(*module, lookup, symbol)) {
    line.Append("(");
    line.AppendClipped(symbol.name, symbol.length, kSymbolTail);
    line.Append("+");
    line.Hex(address - symbol.start, 1);
    line.Append(")");
  } else {
    line.Append("+");
    line.Hex(address - module->base, 1);
  }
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

void EmitFrom(const Frames& frames, int first, Emit emit, void* context) {
  Resolver resolver;
  char text[kMaxLineLength];
  for (int i = first, index = 0; i < frames.count && index < kMaxFrames; ++i, ++index) {
    const bool exact = (frames.interrupted >> i & 1) != 0;
    emit(context, text, Format(index, frames.address[i], !exact, resolver, text));
  }
}

#if defined(_WIN32)

KELMAT_NOINLINE int Capture(Frames& frames) {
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
  module = Module{};
  for (DWORD i = 0; i < length && i < MAX_PATH; ++i) Add(module.name, path[i]);
  module.base = reinterpret_cast<std::uintptr_t>(handle);
  return true;
}

bool FindSymbol(const Module&, std::uintptr_t, Symbol&) { return false; }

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

// The unwinder itself rather than glibc's backtrace(), which calls it: that
// loads libgcc_s with dlopen() at its first call, says nothing of which frame
// a signal interrupted, and is interposed by AddressSanitizer, whose frame
// would come first in the sanitizer build.
KELMAT_NOINLINE int Capture(Frames& frames) {
  frames.count = 0;
  frames.interrupted = 0;
  _Unwind_Backtrace(&OnFrame, &frames);
  return frames.count;
}

#if defined(__linux__)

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

// /proc/self/maps, a character at a time through a small buffer.
class MapsFile {
 public:
  MapsFile() {
    do {
      fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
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
  char buffer[512];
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
  Name name;
};

// One line, "start-end perms offset major:minor inode   path"; false at the
// end of the file or on a line of another shape.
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
  m.name.length = 0;
  m.name.clipped = false;
  char c = stop;
  while (c == ' ') c = maps.Next();
  for (; c != '\n' && c != '\0'; c = maps.Next()) Add(m.name, c);
  return true;
}

bool IsVdso(const Name& name) {
  static const char kVdso[] = "[vdso]";
  if (name.length != sizeof kVdso - 1) return false;
  for (std::size_t i = 0; i < name.length; ++i) {
    if (name.text[i] != kVdso[i]) return false;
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
    if (!sameFile) {
      if (found) return true;
      inModule = m.inode != 0 || IsVdso(m.name);
      if (!inModule) {
        if (address >= m.start && address < m.end) return false;
        continue;
      }
      module.name = m.name;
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
using Dynamic = ElfW(Dyn);
using Entry = ElfW(Sym);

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
  if (!module.headerMapped || !Readable(module, module.base, 1, sizeof(Header))) return false;
  const Header& header = *At<Header>(module.base);
  const unsigned char* ident = header.e_ident;
  if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
      ident[EI_MAG3] != ELFMAG3 || header.e_phentsize != sizeof(Segment)) {
    return false;
  }
  const std::uintptr_t segmentsAt = module.base + header.e_phoff;
  if (!Readable(module, segmentsAt, header.e_phnum, sizeof(Segment))) return false;
  const Segment* segments = At<Segment>(segmentsAt);
  const Segment* firstLoad = nullptr;
  const Segment* dynamicSegment = nullptr;
  for (int i = 0; i < header.e_phnum; ++i) {
    if (segments[i].p_type == PT_LOAD && firstLoad == nullptr) firstLoad = &segments[i];
    if (segments[i].p_type == PT_DYNAMIC) dynamicSegment = &segments[i];
  }
  // The first loaded segment maps offset 0 at the module's base.
  if (firstLoad == nullptr || dynamicSegment == nullptr ||
      firstLoad->p_vaddr - firstLoad->p_offset > module.base) {
    return false;
  }
  const std::uintptr_t bias = module.base - (firstLoad->p_vaddr - firstLoad->p_offset);
  // glibc relocates the dynamic section's addresses where it can write it;
  // the vDSO's, and those of systems that keep it read-only, are not.
  const auto absolute = [bias](std::uintptr_t value) {
    return value < bias ? value + bias : value;
  };
  const std::uintptr_t dynamicAt = bias + dynamicSegment->p_vaddr;
  const std::size_t dynamicCount = dynamicSegment->p_memsz / sizeof(Dynamic);
  if (!Readable(module, dynamicAt, dynamicCount, sizeof(Dynamic))) return false;
  tables.bias = bias;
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

#else  // neither Windows nor Linux: addresses alone

bool FindModule(std::uintptr_t, Module&) { return false; }
bool FindSymbol(const Module&, std::uintptr_t, Symbol&) { return false; }
std::uintptr_t InterruptedInstruction(const void*) { return 0; }

#endif
#endif  // !_WIN32

void EmitFromCaller(const Frames& frames, const void* caller, int skip, Emit emit, void* context) {
  int first = Find(frames, caller);
  if (first < 0) first = 0;
  first += skip < 0 ? 0 : skip > kMaxSkip ? kMaxSkip : skip;
  EmitFrom(frames, first, emit, context);
}

#if !defined(_WIN32)
void EmitOne(std::uintptr_t address, Emit emit, void* context) {
  Resolver resolver;
  char text[kMaxLineLength];
  emit(context, text, Format(0, address, false, resolver, text));
}
#endif

}  // namespace

void Prepare() noexcept {
  Frames frames;
  Capture(frames);
  // One line as well: the module look-up's calls are bound now.
  Resolver resolver;
  char text[kMaxLineLength];
  if (frames.count > 0) Format(0, frames.address[0], true, resolver, text);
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

KELMAT_NOINLINE void EmitFrames(int skip, Emit emit, void* context) noexcept {
  if (emit == nullptr) return;
  Frames frames;
  Capture(frames);
  EmitFromCaller(frames, KELMAT_RETURN_ADDRESS(), skip, emit, context);
}

KELMAT_NOINLINE void EmitInterruptedFrames(const void* machineContext, Emit emit,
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
    for (int index = 0; index < kMaxFrames && walk.Rip != 0; ++index) {
      emit(context, text, Format(index, walk.Rip, index != 0, resolver, text));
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
  // The unwinder stopped at the signal trampoline: what it could not pass,
  // the context still tells.
  const std::uintptr_t instruction = InterruptedInstruction(machineContext);
  if (instruction != 0) return EmitOne(instruction, emit, context);
#else
  (void)machineContext;
#endif
  EmitFromCaller(frames, KELMAT_RETURN_ADDRESS(), 0, emit, context);
#endif
}

std::size_t FormatFrame(int index, const void* address, bool returnAddress, char* out) noexcept {
  Resolver resolver;
  return Format(index, reinterpret_cast<std::uintptr_t>(address), returnAddress, resolver, out);
}

}  // namespace KelMatTraceBacktrace
