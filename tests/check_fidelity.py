"""Checks a report's as-is figures against the signals themselves.

usage: check_fidelity.py MODEL.wav CLONE.wav [fidelity.json RECORD]
MODEL.wav is the model's render of the held-out material, CLONE.wav the
record's (both 44100 Hz); RECORD names the entry of fidelity.json to check.
Without them the figures are only printed.
Computed here from the samples alone: the ESR as is (model without its mean,
no shift, no gain, from 0.1 s on) and after the best gain and lag within 2 ms.
"""
import json
import sys
import wave

import numpy as np


def read(path):
    """The first channel of a 16- or 24-bit PCM file at 44100 Hz, in -1 .. 1."""
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 44100, f"{path}: {w.getframerate()} Hz"
        width, channels = w.getsampwidth(), w.getnchannels()
        assert width in (2, 3), f"{path}: {8 * width}-bit"
        raw = np.frombuffer(w.readframes(w.getnframes()), dtype=np.uint8).reshape(-1, channels, width)[:, 0, :]
    v = np.zeros(len(raw), dtype=np.int64)
    for b in range(width):
        v |= raw[:, b].astype(np.int64) << (8 * b)
    bits = 8 * width
    v = np.where(v >= 1 << (bits - 1), v - (1 << bits), v)
    return v.astype(np.float64) / (1 << (bits - 1))


def main():
    model_path, clone_path = sys.argv[1:3]
    model, clone = read(model_path), read(clone_path)
    n = min(len(model), len(clone))
    model, clone = model[:n] - model[:n].mean(), clone[:n]
    start = 4410
    m, c = model[start:], clone[start:]
    as_is = np.sum((m - c) ** 2) / np.sum(m**2)
    best, best_lag = np.inf, 0
    for lag in range(-88, 89):  # the clone at i against the model at i + lag
        mm = model[start + lag : n + min(0, lag)] if lag >= 0 else model[start + lag : n + lag]
        cc = clone[start : start + len(mm)]
        gain = np.dot(mm, cc) / np.dot(cc, cc)
        residual = np.sum((mm - gain * cc) ** 2) / np.sum(mm**2)
        if residual < best:
            best, best_lag = residual, lag
    if len(sys.argv) < 5:
        print(f"as is {as_is:.4g}, after gain and lag {best:.4g}, latency {-best_lag / 44.1:+.3f} ms")
        return
    json_path, record = sys.argv[3:5]
    figures = json.load(open(json_path))["records"][record]
    print(f"{record}: as is {as_is:.5g} (report {figures['esr_as_is']:.5g}), after gain and lag {best:.5g} "
          f"(report {figures['esr_after_gain_and_lag']:.5g}), latency {-best_lag / 44.1:+.3f} ms "
          f"(report {figures['latency_ms']:+.3f})")
    ok = abs(figures["esr_as_is"] - as_is) <= 0.1 * as_is
    ok &= abs(figures["esr_after_gain_and_lag"] - best) <= 0.1 * best + 1e-4
    ok &= abs(figures["latency_ms"] + best_lag / 44.1) <= 1.01 / 44.1
    sys.exit(0 if ok else 1)


main()
