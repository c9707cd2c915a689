"""Times interpolate_bad_channels against MNE's interpolate_bads, and find_bad_by_ransac with its peak
memory growth, on 64 channels x 10 minutes at 500 Hz.

    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/channel_quality_bench.py

Prints the best of several runs (the machine may be shared: run it more than once and take the
minimum), the ratio MNE time / tessal time (above 1 means tessal is faster), and the peak resident
memory that one find_bad_by_ransac call adds, measured in a fresh interpreter, as a share of the input.
"""

import json
import os
import subprocess
import sys

import numpy as np

import tessal
import tessal_testing
from timing import best_of

N_CHANNELS = 64
SRATE = 500.0
N_SAMPLES = int(10 * 60 * SRATE)
BAD = [3, 17, 40, 58]


def montage_positions():
    import mne
    montage = mne.channels.make_standard_montage("standard_1020")
    names = [n for n in montage.ch_names if n not in {"T3", "T4", "T5", "T6", "A1", "A2", "M1", "M2"}]
    return names[:N_CHANNELS], montage


def recording(seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(0.0, 20e-6, (N_CHANNELS, N_SAMPLES))


def bench_interpolation():
    import mne
    mne.set_log_level("ERROR")
    names, montage = montage_positions()
    x = recording()
    raw = mne.io.RawArray(x.copy(), mne.create_info(names, SRATE, "eeg"))
    raw.set_montage(montage)
    positions = np.array([ch["loc"][:3] for ch in raw.info["chs"]])

    def mne_call():
        r = raw.copy()
        r.info["bads"] = [names[i] for i in BAD]
        r.interpolate_bads(reset_bads=True, origin=(0.0, 0.0, 0.0))
        return r

    ours = best_of(lambda: tessal.interpolate_bad_channels(x, positions, BAD), 5)
    theirs = best_of(mne_call, 3)
    copy_only = best_of(lambda: raw.copy(), 3)
    print(f"interpolate_bad_channels {x.shape}, {len(BAD)} bad")
    print(f"  tessal {ours:8.4f} s   MNE {theirs:8.4f} s (of which Raw.copy {copy_only:.4f} s)"
          f"   ratio {theirs / ours:6.1f}")


# Runs in a fresh interpreter: the peak resident set is reset before each of two calls on the full
# recording; the first also starts the worker pool (thread stacks, allocator arenas).
RSS_PROBE = r"""
import json, sys
import numpy as np
import tessal

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

def growth(call):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident set becomes the current one
    before = status("VmRSS")
    call()
    return status("VmHWM") - before

positions = np.array(json.loads(sys.argv[1]))
n_samples, srate = int(sys.argv[2]), float(sys.argv[3])
x = np.random.default_rng(1).normal(0.0, 20e-6, (len(positions), n_samples))
call = lambda: tessal.find_bad_by_ransac(x, srate, positions)
print(json.dumps({"cold": growth(call), "warm": growth(call), "input": x.nbytes}))
"""


def bench_ransac():
    names, _ = montage_positions()
    positions = np.array([tessal.standard_1020_position(n) for n in names])
    x = recording(1)
    ours = best_of(lambda: tessal.find_bad_by_ransac(x, SRATE, positions), 3)
    print(f"find_bad_by_ransac {x.shape}, {tessal_testing.pool_workers()} workers")
    print(f"  tessal {ours:8.4f} s   {N_CHANNELS * N_SAMPLES / ours / 1e6:8.2f} M channel-samples/s")
    done = subprocess.run([sys.executable, "-c", RSS_PROBE, json.dumps(positions.tolist()), str(N_SAMPLES),
                           str(SRATE)], capture_output=True, text=True, check=True, env=dict(os.environ))
    rss = json.loads(done.stdout)
    for key, what in (("cold", "first call, pool start included"), ("warm", "second call")):
        print(f"  peak RSS growth {rss[key] / 2**20:7.2f} MiB = {100 * rss[key] / rss['input']:5.2f}% of the"
              f" {rss['input'] / 2**20:.1f} MiB input ({what})")


def main():
    bench_interpolation()
    bench_ransac()


if __name__ == "__main__":
    main()
