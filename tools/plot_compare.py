#!/usr/bin/python3
"""PNG plots of `qm47sim compare`: one figure per channel with every run overlaid.

usage: plot_compare.py OUTPUT_DIR --channels=A,B,... [--window=FROM:TO] RECORD=LABEL ...
Writes OUTPUT_DIR/compare_CHANNEL.png for every channel (each under a temporary name, renamed
once complete). The records are the runs' run.csv files, or their COMTRADE run.cfg (with run.dat).
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
matplotlib.rcParams["agg.path.chunksize"] = 10_000
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def load_comtrade(cfg, channels):
    """The channels of a binary COMTRADE record as qm47sim writes it (one sample rate; analog
    values a * x + b, digitals as 0/1), timed from the rate as the host's reader does."""
    with open(cfg, encoding="latin-1") as f:
        lines = [ln.strip() for ln in f]
    counts = lines[1].split(",")
    n_a, n_d = int(counts[1].rstrip("Aa")), int(counts[2].rstrip("Dd"))
    analogs = [ln.split(",") for ln in lines[2:2 + n_a]]
    digitals = [ln.split(",") for ln in lines[2 + n_a:2 + n_a + n_d]]
    at = 2 + n_a + n_d + 1  # after the line frequency
    rate, samples = (float(x) for x in lines[at + 1].split(",")[:2])
    if int(lines[at]) != 1 or lines[at + 4].upper() != "BINARY":
        raise SystemExit(f"{cfg}: expected a binary record with one sample rate")
    words = (n_d + 15) // 16
    dtype = np.dtype([("n", "<i4"), ("ts", "<i4"), ("a", "<i2", (n_a,)), ("d", "<u2", (words,))])
    rec = np.fromfile(os.path.splitext(cfg)[0] + ".dat", dtype=dtype, count=int(samples))
    cols = {}
    for k, a in enumerate(analogs):
        cols[a[1]] = float(a[5]) * rec["a"][:, k].astype(float) + float(a[6])
    for k, d in enumerate(digitals):
        cols[d[1]] = ((rec["d"][:, k // 16] >> (k % 16)) & 1).astype(float)
    missing = [c for c in channels if c not in cols]
    if missing:
        raise SystemExit(f"{cfg}: no channel {', '.join(missing)}")
    return np.arange(len(rec)) * (1.0 / rate), {c: cols[c] for c in channels}


def load(path, channels):
    if path.endswith(".cfg"):
        return load_comtrade(path, channels)
    with open(path) as f:
        names = f.readline().strip().split(",")
    cols = [names.index("t")] + [names.index(c) for c in channels]
    data = np.loadtxt(path, delimiter=",", skiprows=1, usecols=cols, ndmin=2, comments="#")
    return data[:, 0], {c: data[:, k + 1] for k, c in enumerate(channels)}


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        print(__doc__)
        return 2
    out, channels, window, runs = args[0], [], None, []
    for a in args[1:]:
        if a.startswith("--channels="):
            channels = [c for c in a.split("=", 1)[1].split(",") if c]
        elif a.startswith("--window="):
            lo, hi = a.split("=", 1)[1].split(":")
            window = (float(lo), float(hi))
        else:
            path, _, label = a.partition("=")
            runs.append((path, label or os.path.basename(os.path.dirname(path))))
    data = [(label,) + load(path, channels) for path, label in runs]
    for c in channels:
        fig, ax = plt.subplots(figsize=(11, 4))
        for k, (label, t, cols) in enumerate(data):
            sel = slice(None) if window is None else (t >= window[0]) & (t <= window[1])
            ax.plot(t[sel], cols[c][sel], lw=0.8, ls="-" if k == 0 else (0, (4, 1 + k % 3)), label=label)
        ax.set_xlabel("time (s)")
        ax.set_ylabel(c)
        ax.set_title(f"{c}: {len(data)} runs")
        ax.grid(alpha=0.3)
        ax.legend(loc="upper right", fontsize=8)
        if window is not None:
            ax.set_xlim(*window)
        fig.tight_layout()
        name = f"compare_{c}.png"
        tmp = os.path.join(out, f"{name}.tmp-{os.getpid()}")
        try:
            fig.savefig(tmp, dpi=110, format="png")
            os.replace(tmp, os.path.join(out, name))
        finally:
            plt.close(fig)
            if os.path.exists(tmp):
                os.remove(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
