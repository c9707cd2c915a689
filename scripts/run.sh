#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the example product.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
source "$root/scripts/python.sh"
python=$(pick_python)
build_dir=${BUILD_DIR:-$root/build}
PYTHONPATH="$build_dir/tessal-py${PYTHONPATH:+:$PYTHONPATH}" exec "$python" "$root/examples/channel_statistics.py"
