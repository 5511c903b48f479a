# Checks the library's dynamic symbol table: the exported interface is there,
# internal classes and functions are not.
execute_process(COMMAND nm -D --defined-only -C "${KELMAT_LIBRARY}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed: ${err}")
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
