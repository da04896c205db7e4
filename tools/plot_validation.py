#!/usr/bin/env python3
"""Overlay plots of a validation folder (qm47sim validate): per quantity the reference and the
simulation after the 15 Hz filter on the 2 ms grid, the windows shaded and the excluded parts
hatched. Reads DIR/validation_series.csv and DIR/validation.json, writes DIR/validation_*.png."""
import csv
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plot_files import save_figure  # noqa: E402

WINDOW_COLOURS = {"pre_fault": "#dbe9f6", "fault": "#f6dcdc", "post_fault": "#e2f2dc", "whole_record": "#eeeeee"}
UNITS = {"P": "active power (pu)", "Q": "reactive power (pu)", "Id": "active current (pu)",
         "Iq": "reactive current (pu)"}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: plot_validation.py DIR")
    folder = sys.argv[1]
    with open(os.path.join(folder, "validation.json")) as f:
        summary = json.load(f)
    # A study that compares two domains names them (e.g. EMT and RMS).
    labels = summary.get("labels", ["reference", "simulation"])
    with open(os.path.join(folder, "validation_series.csv")) as f:
        rows = list(csv.reader(f))
    head, data = rows[0], rows[1:]
    cols = {name: [float(r[k]) for r in data] for k, name in enumerate(head)}
    t = cols["t"]
    for q in ("P", "Q", "Id", "Iq"):
        fig, ax = plt.subplots(figsize=(8, 3.6), dpi=90)
        for w in summary["windows"]:
            ax.axvspan(w["excluded_from_s"], w["to_s"], color=WINDOW_COLOURS.get(w["name"], "#eeeeee"), lw=0)
            if w["excluded_to_s"] > w["excluded_from_s"]:
                ax.axvspan(w["excluded_from_s"], w["excluded_to_s"], facecolor="none", edgecolor="#888888",
                           hatch="///", lw=0)
            m = w["quantities"][q]
            mark = "" if m["held"] else " FAILED"
            ax.text(0.5 * (w["from_s"] + w["to_s"]), 1.0, f"{w['name']}{mark}\nmax {m['max_error']:.3f}",
                    transform=ax.get_xaxis_transform(), ha="center", va="bottom", fontsize=7)
        ax.plot(t, cols[f"{q}_ref"], color="black", lw=1.2, label=labels[0])
        ax.plot(t, cols[f"{q}_sim"], color="tab:red", lw=1.0, ls="--", label=labels[1])
        ax.set_xlabel("time (s)")
        ax.set_ylabel(UNITS[q])
        ax.set_xlim(t[0], t[-1])
        ax.grid(alpha=0.3)
        ax.legend(loc="lower left", fontsize=8)
        fig.tight_layout()
        save_figure(fig, os.path.join(folder, f"validation_{q}.png"))
        plt.close(fig)


if __name__ == "__main__":
    main()
