#!/usr/bin/python3
"""PNG plots of `qm47sim compare`: one figure per channel with every run overlaid.

usage: plot_compare.py OUTPUT_DIR --channels=A,B,... [--window=FROM:TO] RUN.csv=LABEL ...
Writes OUTPUT_DIR/compare_CHANNEL.png for every channel (each under a temporary name, renamed
once complete). The CSVs are the runs' run.csv files.
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
matplotlib.rcParams["agg.path.chunksize"] = 10_000
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def load(path, channels):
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
