"""Times tessal's FIF and BDF readers against MNE's on 64 channels x 10 minutes at 500 Hz.

1. load_fif on a file that MNE writes (single precision, 1-second buffers) against
   mne.io.read_raw_fif(..., preload=True).get_data().
2. load_bdf on a generated BDF file (1-second records, a status channel) against
   mne.io.read_raw_bdf(..., preload=True).get_data().

Prints the best of 5 runs of each, the throughput in MB of file per second and the ratio MNE time /
tessal time (above 1 means tessal is faster). Run with the build's module on the path, e.g.
    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/recording_files_bench.py
"""

import os
import tempfile

import mne
import numpy as np

import tessal
from timing import best_of

N_CHANNELS, SRATE, SECONDS = 64, 500, 600


def write_fif(path, rng):
    names = [f"EEG{i:03d}" for i in range(N_CHANNELS)]
    data = rng.normal(size=(N_CHANNELS, SRATE * SECONDS)) * 2e-5
    raw = mne.io.RawArray(data, mne.create_info(names, float(SRATE), "eeg"), verbose="error")
    raw.save(path, fmt="single", buffer_size_sec=1.0, verbose="error")


def bdf_field(value, width):
    return str(value).encode("ascii").ljust(width, b" ")[:width]


def write_bdf(path, rng):
    ns = N_CHANNELS + 1  # and the status channel
    header = b"\xffBIOSEMI" + b"".join(bdf_field(v, w) for v, w in [
        ("bench", 80), ("bench", 80), ("01.01.24", 8), ("10.00.00", 8), (256 * (ns + 1), 8), ("24BIT", 44),
        (SECONDS, 8), (1, 8), (ns, 4)])
    labels = [f"A{i + 1}" for i in range(N_CHANNELS)] + ["Status"]
    for values, width in [(labels, 16), (["active electrode"] * ns, 80), (["uV"] * N_CHANNELS + ["Boolean"], 8),
                          ([-262144] * ns, 8), ([262143] * ns, 8), ([-8388608] * ns, 8), ([8388607] * ns, 8),
                          (["HP:DC"] * ns, 80), ([SRATE] * ns, 8), ([""] * ns, 32)]:
        header += b"".join(bdf_field(v, width) for v in values)
    digital = rng.integers(-(1 << 23), 1 << 23, size=(ns, SRATE * SECONDS))
    digital[-1] = np.repeat(rng.choice([0, 0, 0, 1, 2, 4], size=SECONDS * 4), SRATE // 4)
    records = (digital % (1 << 24)).reshape(ns, SECONDS, SRATE).transpose(1, 0, 2)
    raw = np.empty(records.shape + (3,), dtype=np.uint8)
    for i in range(3):
        raw[..., i] = (records >> (8 * i)) & 0xFF
    with open(path, "wb") as f:
        f.write(header)
        f.write(raw.tobytes())


def report(label, path, ours, reference):
    megabytes = os.path.getsize(path) / 1e6
    t_ours, t_ref = best_of(ours, 5), best_of(reference, 5)
    print(f"{label}: {N_CHANNELS} channels x {SECONDS} s at {SRATE} Hz, {megabytes:.1f} MB")
    print(f"  tessal {t_ours:.4f} s ({megabytes / t_ours:.0f} MB/s), MNE {t_ref:.4f} s "
          f"({megabytes / t_ref:.0f} MB/s), ratio {t_ref / t_ours:.2f}")


def main():
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as folder:
        fif = os.path.join(folder, "bench_raw.fif")
        write_fif(fif, rng)

        def mne_fif():
            return mne.io.read_raw_fif(fif, preload=True, verbose="error").get_data()

        assert np.array_equal(tessal.load_fif(fif)["default"]["data"], mne_fif())
        report("load_fif", fif, lambda: tessal.load_fif(fif), mne_fif)

        bdf = os.path.join(folder, "bench.bdf")
        write_bdf(bdf, rng)

        def mne_bdf():
            return mne.io.read_raw_bdf(bdf, preload=True, verbose="error").get_data()

        # MNE turns "uV" samples into volts; the two agree to rounding.
        ours, theirs = tessal.load_bdf(bdf)["default"]["data"], mne_bdf()
        np.testing.assert_allclose(ours[:-1] * 1e-6, theirs[:-1], rtol=1e-15, atol=0)
        del ours, theirs
        report("load_bdf", bdf, lambda: tessal.load_bdf(bdf), mne_bdf)


if __name__ == "__main__":
    main()
