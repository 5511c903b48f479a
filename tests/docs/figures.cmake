# The durations and sizes README.md states are those of the last run of
# scripts/check from a clean clone: the block it quotes as
# ```text check-figures.txt is docs/check-figures.txt, which that run wrote,
# to the byte, and nowhere else, transcripts' output aside, does it state a
# duration or a size but the fixed ones of the design listed below. Without docs/check-figures.txt the README
# quotes no figures at all.
cmake_policy(VERSION 3.25)
file(READ "${KELMAT_SOURCE_DIR}/README.md" readme)
set(figures_path "${KELMAT_SOURCE_DIR}/docs/check-figures.txt")
set(fence "```text check-figures.txt\n")
set(failures "")

string(FIND "${readme}" "${fence}" at)
if(EXISTS "${figures_path}")
  file(READ "${figures_path}" figures)
  if(at EQUAL -1)
    string(APPEND failures "README.md does not quote docs/check-figures.txt in a ${fence}")
  else()
    string(LENGTH "${fence}" fence_length)
    math(EXPR from "${at} + ${fence_length}")
    string(SUBSTRING "${readme}" ${from} -1 rest)
    string(FIND "${rest}" "```\n" end)
    string(SUBSTRING "${rest}" 0 ${end} quoted)
    if(NOT quoted STREQUAL figures)
      string(APPEND failures "README.md quotes\n${quoted}-- but docs/check-figures.txt holds\n${figures}--\n")
    endif()
  endif()
elseif(NOT at EQUAL -1)
  string(APPEND failures "README.md quotes figures, but there is no docs/check-figures.txt\n")
endif()

# Fixed by the design, not measured: the trace file's buffer and the run that
# bypasses it.
set(fixed "8 KiB" "1 KiB")
string(REPLACE ";" "\\;" readme "${readme}")
string(REPLACE "\n" ";" lines "${readme}")
set(in_block FALSE)
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  # What a transcript prints is output, not a claim; the figures block is
  # compared above. Every other block's text, comments included, is read.
  if(line MATCHES "^```")
    if(in_block)
      set(in_block FALSE)
    elseif(line MATCHES "^```(console|text check-figures.txt)$")
      set(in_block TRUE)
    endif()
    continue()
  endif()
  if(in_block)
    continue()
  endif()
  string(REGEX MATCHALL "[0-9][0-9.,]* ?(ms|s|seconds?|minutes?|min|hours?|KB|MB|GB|KiB|MiB|GiB|bytes)([^A-Za-z0-9]|$)"
    found "${line}")
  foreach(figure IN LISTS found)
    string(REGEX REPLACE "[^A-Za-z0-9]$" "" figure "${figure}")
    if(NOT figure IN_LIST fixed)
      string(APPEND failures "README.md:${number}: \"${figure}\" is not among the figures of docs/check-figures.txt: quote it there or leave it out\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
