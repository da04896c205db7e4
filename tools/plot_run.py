#!/usr/bin/python3
"""Plots of one qm47sim run: grid voltages and currents, P and Q, PLL frequency and lock,
DC link and neutral point, converter states and trips; one zoomed figure per scenario event
(event_N.png) when OUTPUT_DIR holds event_views.json.

usage: plot_run.py [--remove-data] RUN.csv OUTPUT_DIR [TITLE]
       plot_run.py --serve
The CSV is the one qm47sim writes (a header row of signal names, then one row per sample).
--remove-data deletes the CSV once the plots are drawn. --serve draws the plots of many runs
in one process (matplotlib is imported once): it reads lines "RUN_FOLDER<TAB>TITLE" from
standard input and plots RUN_FOLDER/plot_data.csv into RUN_FOLDER, then removes the CSV.
A run whose plots fail is reported on standard error and the next one is drawn.

The CSV is read in chunks: a record of up to KEEP_ROWS rows (20 s at the 1 kHz qm47sim
writes) is plotted as it is; a longer one is reduced while it is read to the lowest and
highest value of each column over each of SPANS equal spans of rows (the envelope a plot of
every row shows at this size: a plot is about 1200 pixels wide, 2 spans a pixel), so that memory stays
bounded whatever the length of the run. Each PNG is written under a
temporary name and renamed once complete.
"""
import itertools
import json
import math
import os
import sys
import traceback

import matplotlib

# Files only when run as the plotting process; imported (by the qm47 Python package) the
# caller's backend stays.
if __name__ == "__main__":
    matplotlib.use("Agg")
# Long lines are rasterised in pieces: the renderer's memory stays bounded for dense records.
matplotlib.rcParams["agg.path.chunksize"] = 10_000
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plot_files import save_figure, write_text  # noqa: E402
import numpy as np  # noqa: E402


KEEP_ROWS = 20_000
SPANS = 2_500
CHUNK_ROWS = 5_000


def envelope(data, span):
    """Rows in spans of `span`: per span the lowest then the highest value of each column (NaN
    ignored), at the span's first and last time (column 0)."""
    spans = data.reshape(-1, span, data.shape[1])
    out = np.empty((2 * spans.shape[0], data.shape[1]))
    out[0::2] = np.fmin.reduce(spans, axis=1)
    out[1::2] = np.fmax.reduce(spans, axis=1)
    out[0::2, 0] = spans[:, 0, 0]
    out[1::2, 0] = spans[:, -1, 0]
    return out


def load(path):
    with open(path) as f:
        names = f.readline().strip().split(",")
        size = os.fstat(f.fileno()).st_size
        parts, rest, span, read_bytes, read_rows = [], None, None, 0, 0
        while True:
            lines = list(itertools.islice(f, CHUNK_ROWS))
            if not lines:
                break
            chunk = np.loadtxt(lines, delimiter=",", ndmin=2)
            if span is None:
                # Rows in the file, estimated from the bytes per row of the first chunk.
                read_bytes += sum(len(line) for line in lines)
                read_rows += len(lines)
                estimate = size / (read_bytes / read_rows)
                span = 1 if estimate <= KEEP_ROWS else math.ceil(estimate / SPANS)
            if span == 1:
                parts.append(chunk)
                continue
            if rest is not None:
                chunk = np.concatenate([rest, chunk])
            whole = chunk.shape[0] // span * span
            if whole:
                parts.append(envelope(chunk[:whole], span))
            rest = chunk[whole:]
        if rest is not None and rest.shape[0]:
            parts.append(envelope(rest, rest.shape[0]))
    data = np.concatenate(parts) if parts else np.empty((0, len(names)))
    return {name: data[:, k] for k, name in enumerate(names)}


def finish(fig, ax, title):
    """Grid and legend on every panel, the title on the first."""
    for a in ax:
        a.grid(alpha=0.3)
        a.legend(loc="upper right", fontsize=8)
    ax[0].set_title(title)
    return fig


def save(fig, out, name):
    fig.tight_layout()
    try:
        save_figure(fig, f"{out}/{name}", dpi=110, format="png")
    finally:
        plt.close(fig)


def main():
    args = sys.argv[1:]
    if args == ["--serve"]:
        return serve()
    remove = bool(args) and args[0] == "--remove-data"
    if remove:
        args = args[1:]
    if len(args) < 2:
        print(__doc__)
        return 2
    try:
        plot_run(args[0], args[1], args[2] if len(args) > 2 else "qm47sim")
    except Exception:
        # In the background nobody sees standard error: leave the reason next to the run.
        write_text(os.path.join(args[1], "plots.log"), traceback.format_exc())
        traceback.print_exc()
        return 1
    finally:
        if remove and os.path.exists(args[0]):
            os.remove(args[0])
    return 0


def serve():
    failed = 0
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        folder, _, title = line.partition("\t")
        data = os.path.join(folder, "plot_data.csv")
        try:
            plot_run(data, folder, title or os.path.basename(folder))
            print(f"plotted {folder}", flush=True)
        except Exception:
            failed += 1
            print(f"plots of {folder} failed:", file=sys.stderr)
            traceback.print_exc()
        finally:
            if os.path.exists(data):
                os.remove(data)
    return 1 if failed else 0


def plot_run(csv, out, title):
    d = load(csv)
    for name, fig in run_figures(d, title):
        save(fig, out, name)
    for name, fig in event_figures(d, out, title):
        save(fig, out, name)


def run_figures(d, title):
    """The run's figures, one at a time as (file name, figure), from its channels (arrays by
    channel name)."""
    t = d["t"]

    fig, ax = plt.subplots(3, 1, sharex=True, figsize=(11, 8))
    for ph in "abc":
        ax[0].plot(t, d[f"v_pcc_{ph}"], lw=0.6, label=f"v{ph}")
        ax[1].plot(t, d[f"i_grid_{ph}"], lw=0.6, label=f"i{ph}")
    ax[0].set_ylabel("PCC voltage (V)")
    ax[1].set_ylabel("grid-side current (A)")
    ax[2].plot(t, d["v_pcc_pu"], label="PCC voltage")
    ax[2].plot(t, d["v_grid_ctrl_pu"], label="controller's grid voltage", ls="--")
    ax[2].plot(t, d["i_react_pu"], label="reactive current supplied")
    ax[2].set_ylabel("pu")
    ax[2].set_xlabel("time (s)")
    yield "grid.png", finish(fig, ax, f"{title}: grid voltages and currents")

    fig, ax = plt.subplots(2, 1, sharex=True, figsize=(11, 6))
    ax[0].plot(t, d["p_kw"], label="P at PCC")
    ax[0].plot(t, d["p_set_kw"], ls="--", label="P setpoint")
    ax[0].set_ylabel("kW")
    ax[1].plot(t, d["q_kvar"], label="Q supplied at PCC")
    ax[1].plot(t, d["q_expected_kvar"], ls="--", label="Q the mode asks for")
    ax[1].set_ylabel("kvar")
    ax[1].set_xlabel("time (s)")
    yield "power.png", finish(fig, ax, f"{title}: active and reactive power")

    fig, ax = plt.subplots(2, 1, sharex=True, figsize=(11, 6))
    ax[0].plot(t, d["f_pll"], label="controller frequency")
    ax[0].plot(t, d["f_src"], ls="--", label="source frequency")
    ax[0].set_ylabel("Hz")
    lo, hi = np.nanpercentile(d["f_src"], [0, 100])
    ax[0].set_ylim(min(lo, 49.0) - 0.5, max(hi, 51.0) + 0.5)
    ax[1].step(t, d["pll_locked"], where="post", label="PLL locked")
    ax[1].step(t, d["all_lines_lost"] * 0.9, where="post", label="all lines lost")
    ax[1].set_ylim(-0.1, 1.1)
    ax[1].set_xlabel("time (s)")
    yield "pll.png", finish(fig, ax, f"{title}: frequency and PLL")

    fig, ax = plt.subplots(2, 1, sharex=True, figsize=(11, 6))
    ax[0].plot(t, d["v_dc"], label="DC link")
    ax[0].plot(t, d["v_cap_upper"], label="upper capacitor")
    ax[0].plot(t, d["v_cap_lower"], label="lower capacitor")
    ax[0].set_ylabel("V")
    ax[1].plot(t, d["v_np_dev"], label="upper - lower")
    ax[1].set_ylabel("neutral-point deviation (V)")
    ax[1].set_xlabel("time (s)")
    yield "dc_link.png", finish(fig, ax, f"{title}: DC link and neutral point")

    flags = [
        "enabled", "current_control", "contactor", "breaker", "lv_active", "hv_active", "lv_recovery",
        "over_voltage_trip", "under_voltage_trip", "over_frequency_trip", "under_frequency_trip",
        "dc_over_voltage_trip", "dc_under_voltage_trip", "islanding_trip",
    ]
    fig, ax = plt.subplots(2, 1, sharex=True, figsize=(11, 7), gridspec_kw={"height_ratios": [3, 1]})
    for k, name in enumerate(flags):
        ax[0].step(t, d[name] * 0.6 + k, where="post", lw=1.0)
    ax[0].set_yticks(np.arange(len(flags)) + 0.3)
    ax[0].set_yticklabels(flags, fontsize=8)
    ax[0].grid(alpha=0.3)
    ax[1].plot(t, d["i_ref_d"], label="d reference")
    ax[1].plot(t, d["i_ref_q"], label="q reference")
    ax[1].set_ylabel("pu")
    ax[1].set_xlabel("time (s)")
    ax[1].grid(alpha=0.3)
    ax[1].legend(loc="upper right", fontsize=8)
    ax[0].set_title(f"{title}: states and trips")
    yield "states.png", fig


def draw_lines(ax, lines, t0, t1):
    """Requirement lines (points held until the next point) over the window [t0, t1]."""
    for line in lines:
        pts = line["points"]
        if not pts:
            continue
        ts = [p[0] for p in pts]
        vs = [p[1] for p in pts]
        if ts[-1] < t0 or ts[0] > t1:
            continue
        ax.step(ts, vs, where="post", ls="--", lw=1.2, color=line.get("color", "#b00020"), label=line["label"])


def event_figures(d, out, title):
    """(event_N.png, figure) for every event in OUTPUT_DIR/event_views.json (written by
    qm47sim): from shortly before to shortly after the event, with the requirements drawn."""
    path = os.path.join(out, "event_views.json")
    if not os.path.exists(path):
        return
    with open(path) as f:
        views = json.load(f)
    t = d["t"]
    for view in views:
        t0, t1 = float(view["from"]), float(view["to"])
        sel = (t >= t0) & (t <= t1)
        if sel.sum() < 2:
            continue
        ts = t[sel]
        fig, ax = plt.subplots(4, 1, sharex=True, figsize=(11, 10))
        for ph in "abc":
            ax[0].plot(ts, d[f"v_pcc_{ph}"][sel], lw=0.7, label=f"v{ph}")
        ax[0].set_ylabel("PCC voltage (V)")
        ax[1].plot(ts, d["v_pcc_pu"][sel], label="PCC voltage")
        draw_lines(ax[1], view.get("voltage_lines", []), t0, t1)
        ax[1].set_ylabel("voltage (pu)")
        ax[2].plot(ts, d["i_react_pu"][sel], label="reactive current supplied")
        draw_lines(ax[2], view.get("reactive_current_lines", []), t0, t1)
        ax[2].set_ylabel("reactive current (pu)")
        ax[3].plot(ts, d["p_kw"][sel], label="P at PCC (kW)")
        ax[3].plot(ts, d["q_kvar"][sel], label="Q supplied (kvar)")
        ax[3].set_ylabel("kW, kvar")
        ax[3].set_xlabel("time (s)")
        ax[3].set_xlim(t0, t1)
        yield os.path.basename(view["file"]), finish(fig, ax, f"{title}: {view['title']}")


if __name__ == "__main__":
    sys.exit(main())
