"""Times remove_line_noise, dss_line and notch_spectrum_fit on (64, 300_000) samples at 500 Hz, beside
MNE's multitaper spectrum-fit notch, the tool a user would otherwise pick for the CleanLine job.

    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/line_noise_bench.py

Each function runs in a process of its own, so that each peak resident size is that function's. Prints
per function the best time, samples per second, the peak memory the calls added over the input's size,
and the ratio MNE time / tessal time (above 1 means tessal is faster). On a shared machine, take the
minimum of several runs.
"""

import json
import pathlib
import resource
import subprocess
import sys

SHAPE = (64, 300_000)
FS = 500.0
LINE = 50.0

CHILD = """
import json, resource, sys
import numpy as np
sys.path.insert(0, {bench!r})
from timing import best_of

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

name = {name!r}
rng = np.random.default_rng(0)
t = np.arange({n}) / {fs}
x = rng.normal(size=({c}, {n})) + rng.uniform(0.5, 1.5, ({c}, 1)) * (3 * np.sin(2 * np.pi * {line} * t)
                                                                   + 1.5 * np.sin(2 * np.pi * 2 * {line} * t))
if name == "mne":
    import mne
    mne.set_log_level("ERROR")
    call = lambda: mne.filter.notch_filter(x, {fs}, {line}, method="spectrum_fit")
else:
    import tessal, tessal_testing
    fn = getattr(tessal, name)
    call = lambda: fn(x, {fs}, {line})
before = rss_bytes()
seconds = best_of(call, 1 if name == "mne" else 3)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
workers = tessal_testing.pool_workers() if name != "mne" else 0
print(json.dumps({{"seconds": seconds, "extra": (peak - before) / x.nbytes, "workers": workers}}))
"""


def run(name):
    code = CHILD.format(bench=str(pathlib.Path(__file__).resolve().parent), name=name, c=SHAPE[0], n=SHAPE[1],
                        fs=FS, line=LINE)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    mne = run("mne")
    samples = SHAPE[0] * SHAPE[1]
    results = {name: run(name) for name in ("remove_line_noise", "dss_line", "notch_spectrum_fit")}
    print(f"shape {SHAPE}, {FS:g} Hz, line {LINE:g} Hz, workers: {results['dss_line']['workers']}")
    print(f"{'function':>20s} {'seconds':>9s} {'samples/s':>11s} {'peak/input':>11s} {'mne/tessal':>11s}")
    for name, r in results.items():
        print(f"{name:>20s} {r['seconds']:9.3f} {samples / r['seconds']:11.3g} {r['extra']:11.2f} "
              f"{mne['seconds'] / r['seconds']:11.1f}")
    print(f"{'mne spectrum_fit':>20s} {mne['seconds']:9.3f} {samples / mne['seconds']:11.3g} {mne['extra']:11.2f}")


if __name__ == "__main__":
    main()
