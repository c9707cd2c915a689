"""The example product's frontend: asks the backend for the acquisition settings, generates multi-channel
EEG-like samples, scores and cleans them with the tessal module and prints a short report.

The launcher hands over the backend's port in QLDESK_ZMQ_PORT; its exit code becomes the launcher's.
"""
import json
import os
import sys

import numpy as np
import zmq


def acquisition_settings(port):
    context = zmq.Context()
    socket = context.socket(zmq.REQ)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVTIMEO, 5000)
    socket.connect(f"tcp://127.0.0.1:{port}")
    socket.send_string(json.dumps({"command": "acquisition", "source": "frontend"}))
    settings = json.loads(socket.recv())
    socket.close()
    context.term()
    return settings


def generate(settings):
    """Alpha rhythm of per-channel amplitude, a slow drift, mains hum shared by all channels, and noise."""
    rng = np.random.default_rng(settings["seed"])
    n_channels = int(settings["channels"])
    srate = float(settings["srate"])
    t = np.arange(int(settings["seconds"] * srate)) / srate
    amplitude = np.linspace(10.0, 30.0, n_channels)[:, None]
    alpha = amplitude * np.sin(2 * np.pi * 10.0 * t + rng.uniform(0, 2 * np.pi, (n_channels, 1)))
    drift = rng.normal(0.0, 40.0, (n_channels, 1)) * (t / t[-1]) + rng.normal(100.0, 20.0, (n_channels, 1))
    hum = 15.0 * np.sin(2 * np.pi * settings["line_hz"] * t)
    return alpha + drift + hum + rng.normal(0.0, 2.0, (n_channels, t.size))


def main():
    import tessal

    settings = acquisition_settings(os.environ["QLDESK_ZMQ_PORT"])
    x = generate(settings)
    srate, line_hz = float(settings["srate"]), float(settings["line_hz"])
    print(f"QuillonDesk example: {x.shape[0]} channels x {x.shape[1]} samples at {srate:g} Hz")

    means = np.atleast_1d(tessal.mean(x))
    qi, labels, _ = tessal.compute_qi(x, srate)
    cleaned = tessal.notch_filtfilt(tessal.highpass_filtfilt(x, 0.5, srate), line_hz, srate)
    car = tessal.common_average_reference(cleaned)
    line_before = [tessal.bandpower(row, srate, line_hz - 1.0, line_hz + 1.0) for row in tessal.detrend(x)]
    line_after = [tessal.bandpower(row, srate, line_hz - 1.0, line_hz + 1.0) for row in cleaned]
    alpha = [tessal.bandpower(row, srate, 8.0, 12.0) for row in car]

    print("channel      mean    quality        line power before/after    alpha power (CAR)")
    for ch in range(x.shape[0]):
        print(f"  {ch:>3} {means[ch]:>10.2f} {qi[ch]:6.3f} {labels[ch]:<7} {line_before[ch]:>11.3g} "
              f"{line_after[ch]:>11.3g} {alpha[ch]:>16.3g}")
    print(f"common average after CAR: {np.abs(car.mean(axis=0)).max():.3g}")

    ok = (all(after < before for before, after in zip(line_before, line_after))
          and np.abs(car.mean(axis=0)).max() < 1e-9
          and all(label in ("good", "warn", "bad") for label in labels))
    print("report: consistent" if ok else "report: INCONSISTENT")
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
