"""The example product's frontend: asks the backend for the acquisition settings, generates multi-channel
EEG-like samples, cleans them with the tessal module and prints a short report.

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
    print(f"QuillonDesk example: {x.shape[0]} channels x {x.shape[1]} samples at {settings['srate']:g} Hz")

    means = np.atleast_1d(tessal.mean(x))
    stds = np.atleast_1d(tessal.std_dev(x))
    flat = tessal.detrend(x)
    car = tessal.common_average_reference(flat)
    referenced = tessal.rereference_to_channel(flat, 0)

    print("channel      mean       std   std after detrend")
    detrended_std = np.atleast_1d(tessal.std_dev(flat))
    for ch in range(x.shape[0]):
        print(f"  {ch:>3} {means[ch]:>10.2f} {stds[ch]:>9.2f} {detrended_std[ch]:>19.2f}")
    residual_mean = np.abs(np.atleast_1d(tessal.mean(tessal.demean(x)))).max()
    print(f"largest mean left after demean: {residual_mean:.3g}")
    print(f"common average after CAR: {np.abs(car.mean(axis=0)).max():.3g} (hum shared by all channels removed)")
    print(f"reference channel after re-referencing to channel 0: {np.abs(referenced[0]).max():.3g}")

    ok = residual_mean < 1e-9 and np.abs(car.mean(axis=0)).max() < 1e-9 and not referenced[0].any()
    print("report: consistent" if ok else "report: INCONSISTENT")
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
