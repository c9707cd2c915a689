#!/usr/bin/env bash
# Checks the tree's C++ sources against .clang-format (clang-format-14) and .clang-tidy (clang-tidy-14, on the
# compile commands of the build in build/ or $BUILD_DIR, configured first when it has none).
#
#   scripts/check_style.sh          both checks
#   scripts/check_style.sh format   the format alone (clang-format-14 -i on the files reported fixes them)
#   scripts/check_style.sh tidy     clang-tidy alone
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
what=${1:-all}
build_dir=${BUILD_DIR:-$root/build}
cd "$root"
status=0

if [[ $what == all || $what == format ]]; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
  if clang-format-14 --dry-run --Werror "${sources[@]}"; then
    echo "check_style: format clean (${#sources[@]} files)"
  else
    echo "check_style: format differs from .clang-format" >&2
    status=1
  fi
fi

if [[ $what == all || $what == tidy ]]; then
  if [[ ! -f "$build_dir/compile_commands.json" ]]; then
    source "$root/scripts/python.sh"
    cmake -S "$root" -B "$build_dir" -G Ninja -DPython3_EXECUTABLE="$(pick_python)" >/dev/null
  fi
  if run-clang-tidy-14 -p "$build_dir" -quiet -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
      "$root/(tessal-core|tessal-py|fiff|launcher|fuzz)/" >"$build_dir/clang-tidy.log" 2>&1; then
    echo "check_style: clang-tidy clean"
  else
    grep -E "(warning|error):" "$build_dir/clang-tidy.log" | sort -u >&2 || cat "$build_dir/clang-tidy.log" >&2
    echo "check_style: clang-tidy findings (full output in $build_dir/clang-tidy.log)" >&2
    status=1
  fi
fi
exit "$status"
