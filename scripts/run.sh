#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the example product under QuillonDesk; ends with
# the launcher's exit code, which is the example frontend's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build_dir=${BUILD_DIR:-$root/build}
exec "$build_dir/launcher/QuillonDesk" --config "$build_dir/examples/launcher.toml"
