# Sourced by scripts/check, scripts/demo and the stages that build, so that a
# stage run on its own builds and tests as wide as one run by the check: as
# many jobs as the machine has processors, unless the caller chose a number.
# cmake --build and ctest read these when neither a preset nor the command
# line gives a count.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}"
