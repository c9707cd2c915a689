"""Per-channel statistics of a generated 8-channel recording, computed with tessal."""

import numpy as np

import tessal

FS = 250.0
N_CHANNELS = 8


def generated_signal(seconds=10.0, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * FS)) / FS
    alpha = np.sin(2 * np.pi * 10.0 * t)
    drift = np.linspace(0.0, 1.0, t.size)
    gains = np.linspace(5.0, 20.0, N_CHANNELS)[:, None]
    return gains * alpha + 3.0 * drift + rng.normal(scale=2.0, size=(N_CHANNELS, t.size)) + 40.0


def main():
    x = generated_signal()
    means = tessal.mean(x)
    spreads = tessal.std_dev(x)
    detrended = tessal.detrend(x)
    car = tessal.common_average_reference(tessal.demean(x))
    print(f"{N_CHANNELS} channels, {x.shape[1]} samples at {FS:g} Hz")
    print("channel      mean   std dev   std dev (detrended)   CAR rms")
    for c in range(N_CHANNELS):
        print(f"{c:7d} {means[c]:9.3f} {spreads[c]:9.3f} {tessal.std_dev(detrended[c]):21.3f} "
              f"{np.sqrt(np.mean(car[c] ** 2)):9.3f}")
    area = tessal.trapz(np.abs(detrended[0]), np.arange(x.shape[1]) / FS)
    print(f"area under |channel 0| after detrending: {area:.3f}")


if __name__ == "__main__":
    main()
