# Sourced by the other scripts: picks the Python interpreter that imports NumPy.
# The python3 first on PATH may be another interpreter without NumPy, so Debian's comes first.
pick_python() {
  local candidate
  for candidate in /usr/bin/python3 "$(command -v python3 || true)"; do
    [[ -n "$candidate" && -x "$candidate" ]] || continue
    if "$candidate" -c 'import numpy' >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  echo "no python3 that imports numpy was found" >&2
  return 1
}
