# Checks the library's dynamic symbol table: the exported interface is there,
# internal classes and functions are not.
if(KELMAT_OBJDUMP)
  # A DLL's export table; the toolchain's c++filt sits beside its objdump.
  string(REGEX REPLACE "objdump([^/]*)$" "c++filt\\1" cxxfilt "${KELMAT_OBJDUMP}")
  execute_process(COMMAND "${KELMAT_OBJDUMP}" -p "${KELMAT_LIBRARY}" COMMAND "${cxxfilt}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
  string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table" "" symbols "${symbols}")
  # c++filt spells out what nm -C abbreviates.
  string(REPLACE "std::basic_ostream<char, std::char_traits<char> >" "std::ostream" symbols "${symbols}")
else()
  execute_process(COMMAND nm -D --defined-only -C "${KELMAT_LIBRARY}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the exported symbols failed: ${err}")
endif()

set(required
  "KelMatTraceStream::KelMatTraceStream(std::ostream*)"
  "KelMatTraceStream::GetLineHeader()"
  "KelMatTraceStream::IsActive() const"
  "KelMatTraceFixedHeader::KelMatTraceFixedHeader(std::ostream*, char const*)"
  "KelMatTrace::KelMatTrace(KelMatTraceConst::Name, KelMatTraceConst::Level)"
  "KelMatTrace::Log(char const*, int)"
  "KelMatTrace::BeginMultiLine()"
  "KelMatTrace::deactivateTimePrint"
  "KelMatTraceConst::Name_ToStr(KelMatTraceConst::Name)"
  "KelMatTraceConst::Level_ToEnum(char const*)"
  "KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::Level)"
  "KelMatTracePrivate::SetActiveTraceNames(unsigned char)"
  "KelMatTracePrivate::SetTraceOutputFile(KelUnicodeString const&)"
  "vtrace::out" "vtrace::info" "vtrace::warning" "vtrace::error"
  " NORVELD_TOBEX2_INTERNAL_KelMatLogger" " KelGetEnv" " KelPutEnv"
  "operator<<(KelMatTrace&, KelMatDumpWrapper<KelBaseUnknown> const&)"
  "operator<<(KelMatTrace&, KelMatDumpWrapper<KelIAlias> const&)"
  "operator<<(KelMatTrace&, KelMatDumpWrapper<KelOmbObjectInContext> const&)"
  "operator<<(KelMatTrace&, KelMatDumpWrapper<KelPathElement> const&)"
  " CLSID_KelBaseUnknown")
foreach(symbol IN LISTS required)
  string(FIND "${symbols}" "${symbol}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported: ${symbol}")
  endif()
endforeach()

foreach(internal KelMatTraceSettings KelMatTraceOutput KelMatTraceTime KelMatTraceEnv DumpAlias)
  string(FIND "${symbols}" "${internal}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "internal symbol exported: ${internal}")
  endif()
endforeach()
