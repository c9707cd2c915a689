#!/usr/bin/env bash
# Configures and builds everything into ./build (or $BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/python.sh"
python=$(pick_python)
build_dir=${BUILD_DIR:-$root/build}
echo "build: using Python $python"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} \
  -DPython3_EXECUTABLE="$python" "$@"
cmake --build "$build_dir"
