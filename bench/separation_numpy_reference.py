#!/usr/bin/python3
"""The separation model's spectral transform of one chunk in NumPy, the same
steps as the C++ transform (mirror padding, strided frames, batched real
FFT; batched inverse real FFT, windowed overlap-add summed per output sample
by np.bincount over an index map, normalisation, margins dropped), timed over
a few chunks. np.bincount gives the very sums of np.add.at, which is several
times slower in NumPy and would flatter the comparison. The overlap-added
squared window depends on the frame count only: like the C++ transform,
which keeps it per frame count, it is computed once, outside the timing.

NumPy's FFT computes on the calling thread, and this script starts no other
thread: the transform runs on one thread.

Usage: separation_numpy_reference.py REPEATS
Prints the seconds of one forward + inverse transform of a 2 x 261120 chunk,
then a line "threads <count>".
"""
import sys
import threading
import time

import numpy as np

N_FFT, HOP, DIM_F, CHUNK = 6144, 1024, 3072, 261120


def window():
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)).astype(np.float64)


def forward(audio, w):
    planes = []
    for c in range(2):
        x = np.pad(audio[c].astype(np.float64), N_FFT // 2, mode="reflect")
        t = 1 + (len(x) - N_FFT) // HOP
        frames = np.lib.stride_tricks.as_strided(x, shape=(t, N_FFT), strides=(x.strides[0] * HOP, x.strides[0]))
        spectrogram = np.fft.rfft(frames * w, axis=1).T
        planes += [spectrogram.real.astype(np.float32), spectrogram.imag.astype(np.float32)]
    return np.stack(planes)[:, :DIM_F, :][None]


def window_sum(w, index, t):
    """The overlap-added squared window of t frames, 1 where it is too small
    to divide by."""
    ws = np.bincount(index, weights=np.tile(w * w, t), minlength=N_FFT + (t - 1) * HOP)
    return np.where(ws > 1e-08, ws, 1.0)


def inverse(spectrogram, w, index, ws):
    s = spectrogram[0]
    f, t = s.shape[1], s.shape[2]
    s = np.concatenate([s, np.zeros((4, N_FFT // 2 + 1 - f, t), dtype=s.dtype)], axis=1)
    out_len = N_FFT + (t - 1) * HOP
    chans = []
    for c in range(2):
        z = s[2 * c].astype(np.float64) + 1j * s[2 * c + 1].astype(np.float64)
        frames = np.fft.irfft(z.T, n=N_FFT, axis=1) * w
        y = np.bincount(index, weights=frames.ravel(), minlength=out_len)
        y = y / ws
        chans.append(y[N_FFT // 2:out_len - N_FFT // 2])
    return np.stack(chans)[None].astype(np.float32)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rng = np.random.default_rng(1)
    audio = rng.uniform(-0.5, 0.5, size=(2, CHUNK)).astype(np.float32)
    w = window()
    t = 1 + CHUNK // HOP
    index = (np.arange(t)[:, None] * HOP + np.arange(N_FFT)[None, :]).ravel()
    ws = window_sum(w, index, t)
    inverse(forward(audio, w), w, index, ws)  # warm-up
    start = time.perf_counter()
    for _ in range(repeats):
        inverse(forward(audio, w), w, index, ws)
    print((time.perf_counter() - start) / repeats)
    print("threads", threading.active_count())


main()
