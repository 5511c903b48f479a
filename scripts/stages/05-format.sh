#!/usr/bin/env bash
# Every tracked .cpp and .h as .clang-format lays it out, and the library's
# sources clean under .clang-tidy. Lists the files that differ; reformat them
# with `clang-format-14 -i FILE...`.
set -euo pipefail
cd "$(dirname "$0")/../.."

unformatted=()
while IFS= read -r -d '' file; do
  clang-format-14 --style=file "$file" | cmp -s - "$file" || unformatted+=("$file")
done < <(git ls-files -z -- '*.cpp' '*.h')
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted as .clang-format says (clang-format-14 -i FILE...):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "formatting: every tracked .cpp and .h"

# The library alone, configured but not built: clang-tidy needs only the
# compile commands.
build=build/tidy
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKELMAT_BUILD_TESTS=OFF \
  -DKELMAT_BUILD_EXAMPLES=OFF -DKELMAT_BUILD_TOOLS=OFF >/dev/null
# Its count of the warnings it suppressed, outside these files, is noise.
if ! git ls-files -z -- 'host/*.cpp' 'src/*.cpp' |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy-14 -p "$build" --quiet 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; }; then
  echo "clang-tidy: the findings above break .clang-tidy's checks"
  exit 1
fi
echo "clang-tidy: host/ and src/ clean"
