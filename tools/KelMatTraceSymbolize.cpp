#include "KelMatTraceSymbolize.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

// A frame line of a report: "#01 0x000055d0c0a1b2c3 demo(Layer+0x12)".
struct Frame {
  int index = 0;
  std::uint64_t address = 0;
  std::string module;  // the module's file name, or empty: no module held it
  std::string rest;    // what follows the address, as the report gives it
};

// "module /usr/lib/libc.so.6 build-id 4a1b... base 0x00007f0a12200000"
struct ModuleLine {
  std::string path;
  std::string buildId;  // in hexadecimal; empty when the report gives none
  std::uint64_t base = 0;
};

struct Report {
  std::string signalLine;
  std::string faultLine;
  std::vector<Frame> frames;
  std::vector<ModuleLine> modules;
};

std::string Hex(std::uint64_t value, int digits = 1) {
  std::ostringstream text;
  text << "0x" << std::hex;
  text.width(digits);
  text.fill('0');
  text << value;
  return text.str();
}

std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The reports of a trace file: a signal or exception line in the ERROR
// header of the library's own lines, then the lines of the same header, time
// stamp included, that a report holds: the fault line, the frames, the
// modules.
std::vector<Report> ReadReports(std::istream& in) {
  static const std::regex signal(R"((\[[^\]]*\]\[ERROR\]\[MAT_VISU\] : )(signal|exception) .*)");
  static const std::regex fault(R"((fault address 0x[0-9a-f]{16}, )?thread [0-9]+)");
  static const std::regex frame(R"(#([0-9]{2}) 0x([0-9a-f]{16})(.*))");
  static const std::regex module(R"(module (.+?)( build-id ([0-9a-f]+))? base 0x([0-9a-f]{16}))");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<Report> reports;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch match;
    if (!std::regex_match(lines[i], match, signal)) continue;
    const std::string header = match[1];
    const auto body = [&](size_t at) -> std::optional<std::string> {
      if (at >= lines.size() || lines[at].compare(0, header.size(), header) != 0) return {};
      return lines[at].substr(header.size());
    };
    const std::optional<std::string> faultLine = body(i + 1);
    if (!faultLine || !std::regex_match(*faultLine, fault)) continue;
    Report report;
    report.signalLine = lines[i];
    report.faultLine = *faultLine;
    size_t at = i + 2;
    for (std::optional<std::string> line; (line = body(at)); ++at) {
      if (std::regex_match(*line, match, frame)) {
        Frame f;
        f.index = std::stoi(match[1]);
        f.address = std::stoull(match[2], nullptr, 16);
        f.rest = match[3];
        // "module(symbol+0x12)" or "module+0x12"; a module's name may hold
        // a '+' (libstdc++.so.6), a mangled symbol no '('.
        if (!f.rest.empty()) {
          const std::string named = f.rest.substr(1);
          f.module = named.back() == ')' ? named.substr(0, named.find('('))
                                         : named.substr(0, named.rfind('+'));
        }
        report.frames.push_back(f);
      } else if (std::regex_match(*line, match, module)) {
        report.modules.push_back({match[1], match[3], std::stoull(match[4], nullptr, 16)});
      } else {
        break;
      }
    }
    reports.push_back(report);
    i = at - 1;
  }
  return reports;
}

std::string Demangle(const char* name) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled != nullptr ? demangled.get() : name;
}

// The GNU build ID of an ELF file in hexadecimal, empty when it has none;
// nothing when it cannot be read as one.
std::optional<std::string> BuildIdOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> id;
  if (Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
    if (elf_kind(elf) == ELF_K_ELF) {
      id.emplace();
      const void* bytes = nullptr;
      const ssize_t length = dwelf_elf_gnu_build_id(elf, &bytes);
      for (ssize_t i = 0; i < length; ++i) {
        const unsigned byte = static_cast<const unsigned char*>(bytes)[i];
        id->append(1, "0123456789abcdef"[byte >> 4]).append(1, "0123456789abcdef"[byte & 0xF]);
      }
    }
    elf_end(elf);
  }
  close(fd);
  return id;
}

// What is known of a module of the report: the file read for it, or why
// there is none.
struct Resolved {
  Dwfl_Module* module = nullptr;
  std::string why;  // when there is no module
};

// The module's file: the one at its path when it is the one that crashed,
// otherwise one of its build ID in a debugging directory.
Resolved Resolve(Dwfl* dwfl, const ModuleLine& line, const std::vector<std::string>& debugDirs) {
  if (line.path == "[vdso]") return {nullptr, "the kernel's vDSO"};
  const std::optional<std::string> onDisk = BuildIdOf(line.path);
  std::string file;
  if (onDisk && (line.buildId.empty() || *onDisk == line.buildId)) {
    file = line.path;
  } else if (line.buildId.size() > 2) {
    for (const std::string& dir : debugDirs) {
      const std::string candidate =
          dir + "/.build-id/" + line.buildId.substr(0, 2) + "/" + line.buildId.substr(2) + ".debug";
      if (BuildIdOf(candidate) == line.buildId) {
        file = candidate;
        break;
      }
    }
  }
  if (file.empty()) {
    if (onDisk) {
      return {nullptr, line.path + " has changed since the crash: build-id " + line.buildId +
                           " then, " + (onDisk->empty() ? "none" : *onDisk) + " now"};
    }
    return {nullptr, line.path + " is not found"};
  }
  Dwfl_Module* module =
      dwfl_report_elf(dwfl, FileName(line.path).c_str(), file.c_str(), -1, line.base, false);
  if (module == nullptr) return {nullptr, file + ": " + dwfl_errmsg(-1)};
  return {module, ""};
}

std::string FunctionName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (const int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
      if (const char* text = dwarf_formstring(&attribute)) return Demangle(text);
    }
  }
  if (dwarf_attr_integrate(die, DW_AT_name, &attribute) != nullptr) {
    if (const char* text = dwarf_formstring(&attribute)) return text;
  }
  return "??";
}

std::string Location(const char* file, int line) {
  if (file == nullptr) return "";
  return std::string(" at ") + file + (line > 0 ? ":" + std::to_string(line) : "");
}

// Where an inlined call was made: its call site in the function around it.
std::string CallSite(Dwarf_Die* cu, Dwarf_Die* inlined) {
  Dwarf_Attribute attribute;
  Dwarf_Word file = 0;
  Dwarf_Word line = 0;
  Dwarf_Files* files = nullptr;
  size_t count = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &file) != 0 ||
      dwarf_getsrcfiles(cu, &files, &count) != 0 || file >= count) {
    return "";
  }
  dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &line);
  return Location(dwarf_filesrc(files, file, nullptr, nullptr), static_cast<int>(line));
}

// A frame's lines: its function and where in it, then each function an
// inlined call there was made in. `lookup` is the address of the call, or
// of the interrupted instruction.
void WriteFrame(std::ostream& out, const Frame& frame, Dwfl_Module* module, const ModuleLine& line,
                std::uint64_t lookup) {
  const std::string head = "#" + std::string(frame.index < 10 ? "0" : "") +
                           std::to_string(frame.index) + " " + Hex(frame.address, 16) + " ";
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(module, lookup, &bias);
  // The innermost scope of the address, then the scopes that physically
  // hold it: an inlined call's are those of the function it was inlined in.
  Dwarf_Die* scopes = nullptr;
  Dwarf_Die innermost;
  const int found = cu != nullptr ? dwarf_getscopes(cu, lookup - bias, &scopes) : 0;
  if (found > 0) innermost = scopes[0];
  std::free(scopes);
  scopes = nullptr;
  const int scopeCount = found > 0 ? dwarf_getscopes_die(&innermost, &scopes) : 0;
  const std::unique_ptr<Dwarf_Die, void (*)(void*)> owned(scopes, &std::free);
  std::vector<Dwarf_Die*> functions;  // innermost first, up to the function it is all in
  for (int i = 0; i < scopeCount; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram || tag == DW_TAG_entry_point) {
      functions.push_back(&scopes[i]);
    }
    if (tag == DW_TAG_subprogram) break;
  }
  if (!functions.empty()) {
    int lineNumber = 0;
    Dwfl_Line* source = dwfl_module_getsrc(module, lookup);
    const char* file = source != nullptr
                           ? dwfl_lineinfo(source, nullptr, &lineNumber, nullptr, nullptr, nullptr)
                           : nullptr;
    out << head << FunctionName(functions[0]) << Location(file, lineNumber) << "\n";
    for (size_t i = 1; i < functions.size(); ++i) {
      out << "    (inlined by) " << FunctionName(functions[i]) << CallSite(cu, functions[i - 1])
          << "\n";
    }
    return;
  }
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* name =
      dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr);
  if (name == nullptr) {
    out << head << FileName(line.path) << "+" << Hex(frame.address - line.base) << " (no symbol)\n";
  } else {
    out << head << Demangle(name) << "+" << Hex(offset + (frame.address - lookup)) << " ("
        << FileName(line.path) << ", no debugging information)\n";
  }
}

void WriteReport(std::ostream& out, const Report& report,
                 const std::vector<std::string>& debugDirs) {
  std::string path = "-:.debug";
  for (const std::string& dir : debugDirs) path += ":" + dir;
  char* debuginfoPath = path.data();
  Dwfl_Callbacks callbacks{};
  callbacks.find_elf = dwfl_build_id_find_elf;
  callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  callbacks.section_address = dwfl_offline_section_address;
  callbacks.debuginfo_path = &debuginfoPath;
  const std::unique_ptr<Dwfl, void (*)(Dwfl*)> dwfl(dwfl_begin(&callbacks), &dwfl_end);
  std::vector<Resolved> resolved;
  dwfl_report_begin(dwfl.get());
  for (const ModuleLine& line : report.modules) {
    resolved.push_back(Resolve(dwfl.get(), line, debugDirs));
  }
  dwfl_report_end(dwfl.get(), nullptr, nullptr);

  out << report.signalLine << "\n" << report.faultLine << "\n";
  for (const Frame& frame : report.frames) {
    // The module of that name whose base lies closest below the address.
    int which = -1;
    for (size_t m = 0; m < report.modules.size(); ++m) {
      const ModuleLine& line = report.modules[m];
      if (FileName(line.path) == frame.module && line.base <= frame.address &&
          (which < 0 || line.base > report.modules[which].base)) {
        which = static_cast<int>(m);
      }
    }
    const std::string head = "#" + std::string(frame.index < 10 ? "0" : "") +
                             std::to_string(frame.index) + " " + Hex(frame.address, 16);
    if (which < 0) {
      out << head << frame.rest << "\n";
      continue;
    }
    const ModuleLine& line = report.modules[which];
    if (resolved[which].module == nullptr) {
      out << head << " " << frame.module << "+" << Hex(frame.address - line.base) << " ("
          << resolved[which].why << ")\n";
      continue;
    }
    // Every frame but the interrupted one is a return address, after the
    // call that is the frame's.
    WriteFrame(out, frame, resolved[which].module, line,
               frame.index == 0 ? frame.address : frame.address - 1);
  }
}

}  // namespace

int KelMatTraceSymbolize(const std::string& path, const std::vector<std::string>& debugDirs,
                         std::ostream& out, std::ostream& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "kelmattrace: cannot read '" << path << "'\n";
    return 1;
  }
  const std::vector<Report> reports = ReadReports(in);
  if (reports.empty()) {
    err << "kelmattrace: no crash report in '" << path << "'\n";
    return 1;
  }
  elf_version(EV_CURRENT);
  // Absolute: libdwfl takes a relative one from each module's directory.
  std::vector<std::string> dirs;
  for (const std::string& dir : debugDirs) {
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(dir, failed);
    dirs.push_back(failed ? dir : absolute.string());
  }
  dirs.emplace_back("/usr/lib/debug");
  for (size_t r = 0; r < reports.size(); ++r) {
    if (r > 0) out << "\n";
    WriteReport(out, reports[r], dirs);
  }
  return 0;
}
