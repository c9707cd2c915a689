#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 into build-fuzz/ (or $FUZZ_BUILD_DIR), writes their
# seed corpora, replays fuzz/regressions/, then runs the targets side by side for SECONDS each (default 45).
# Fails when any target reports a crash, leak, time-out or sanitizer finding.
#
#   scripts/fuzz.sh                      every target for 45 s (the step scripts/test.sh runs)
#   scripts/fuzz.sh 3600                 every target for an hour
#   scripts/fuzz.sh 600 recording_db     one target for ten minutes
#
# The corpus each run grows is kept in <build>/corpus/<target>/ and taken up again by the next run;
# findings are written to <build>/artifacts/<target>/, logs to <build>/logs/<target>.log.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/python.sh"
python=$(pick_python)
seconds=${1:-45}
shift || true
build_dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_FUZZ=ON \
  -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$build_dir" --target fuzz-targets

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for program in "$build_dir"/fuzz/fuzz-*; do targets+=("${program##*/fuzz-}"); done
fi
"$python" "$root/fuzz/make_seeds.py" "$build_dir" "${targets[@]}"

# Inputs that once found a fault run first, each once.
for target in "${targets[@]}"; do
  regressions="$root/fuzz/regressions/$target"
  if compgen -G "$regressions/*" >/dev/null; then
    "$build_dir/fuzz/fuzz-$target" "$regressions"/* >"$build_dir/regressions-$target.log" 2>&1 ||
      { cat "$build_dir/regressions-$target.log"; echo "fuzz: $target fails on a regression input" >&2; exit 1; }
  fi
done

# The targets that read files write them to a scratch folder for every input: memory is much faster.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

mkdir -p "$build_dir/logs"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build_dir/corpus/$target" "$build_dir/artifacts/$target"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build_dir/artifacts/$target/")
  [[ -f "$build_dir/dicts/$target.dict" ]] && options+=(-dict="$build_dir/dicts/$target.dict")
  "$build_dir/fuzz/fuzz-$target" "${options[@]}" "$build_dir/corpus/$target" "$build_dir/seeds/$target" \
    >"$build_dir/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then status=clean; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build_dir/logs/$target.log")
  echo "fuzz: $target: ${runs:-?} executions in ${seconds}s, $status"
  [[ $status == clean ]] || tail -n 60 "$build_dir/logs/$target.log"
done
exit "$failed"
