#!/usr/bin/env bash
# Installs what is missing, then runs every check the project has, in three builds:
#   1. build/ (or $BUILD_DIR): GoogleTest and pytest through ctest, then the format and clang-tidy checks;
#   2. build-sanitize/: the same tests with AddressSanitizer and UndefinedBehaviorSanitizer (GCC);
#   3. build-fuzz/: every fuzz target for $FUZZ_SECONDS seconds (45 by default), side by side (clang 14).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build_dir=${BUILD_DIR:-$root/build}
jobs=$(nproc)

BUILD_DIR=$build_dir "$root/scripts/build.sh"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs"
BUILD_DIR=$build_dir CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$root/scripts/check_style.sh"

sanitize_dir=${SANITIZE_BUILD_DIR:-$build_dir-sanitize}
BUILD_DIR=$sanitize_dir "$root/scripts/build.sh" -DTESSAL_SANITIZE=ON
ctest --test-dir "$sanitize_dir" --output-on-failure --no-tests=error -j "$jobs"

FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$build_dir-fuzz} "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-45}"
