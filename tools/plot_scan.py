#!/usr/bin/env python3
"""Plots of a frequency scan folder (qm47sim scan): bode.png (all four admittance entries),
nyquist.png (eigenloci of the grid-converter loop with -1 marked), passivity.png (smallest
eigenvalue of the admittance's Hermitian part).

    plot_scan.py SCAN_DIR
"""
import csv
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plot_files import save_figure  # noqa: E402


def read_csv(path):
    with open(path, newline="") as f:
        rows = [r for r in csv.reader(f) if r and not r[0].startswith("#")]
    head, data = rows[0], rows[1:]
    return {h: [float(r[i]) if r[i] != "" else float("nan") for r in data] for i, h in enumerate(head)}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: plot_scan.py SCAN_DIR")
    d = sys.argv[1]
    scan = read_csv(os.path.join(d, "scan.csv"))
    with open(os.path.join(d, "summary.json")) as f:
        summary = json.load(f)
    frame = summary["settings"]["frame"]
    entries = ["dd", "dq", "qd", "qq"] if frame == "dq" else ["pp", "pn", "np", "nn"]
    f = scan["frequency_hz"]
    flagged = [i for i, x in enumerate(scan["nonlinear"]) if x == 1]

    fig, axes = plt.subplots(2, 4, figsize=(13, 5.5), sharex=True)
    for k, e in enumerate(entries):
        mag, ph = scan["y%s_mag_S" % e], scan["y%s_phase_deg" % e]
        axes[0][k].loglog(f, mag, ".-", lw=1, ms=3)
        axes[1][k].semilogx(f, ph, ".-", lw=1, ms=3)
        if flagged:
            axes[0][k].loglog([f[i] for i in flagged], [mag[i] for i in flagged], "o", mfc="none", color="tab:red",
                              label="nonlinear")
            axes[1][k].semilogx([f[i] for i in flagged], [ph[i] for i in flagged], "o", mfc="none", color="tab:red")
        axes[0][k].set_title("Y%s" % e)
        axes[1][k].set_ylim(-185, 185)
        axes[1][k].set_xlabel("frequency (Hz)")
        for a in (axes[0][k], axes[1][k]):
            a.grid(True, which="both", lw=0.3)
    axes[0][0].set_ylabel("|Y| (S)")
    axes[1][0].set_ylabel("phase (deg)")
    if flagged:
        axes[0][0].legend(fontsize=8)
    fig.suptitle("%s: converter admittance, %s frame, %s" % (summary["scenario"], frame,
                                                             summary["settings"]["injection"]))
    fig.tight_layout()
    save_figure(fig, os.path.join(d, "bode.png"), dpi=80)
    plt.close(fig)

    loci = read_csv(os.path.join(d, "eigenloci.csv"))
    fig, ax = plt.subplots(figsize=(6, 5.5))
    grids = sorted(set(int(g) for g in loci["grid"]))
    for g in grids:
        idx = [i for i, x in enumerate(loci["grid"]) if int(x) == g]
        label = "SCR %g, X/R %g" % (loci["scr"][idx[0]], loci["x_over_r"][idx[0]])
        for n, ls in ((1, "-"), (2, "--")):
            re = [loci["l%d_re" % n][i] for i in idx]
            im = [loci["l%d_im" % n][i] for i in idx]
            ax.plot(re, im, ls, lw=1, label="%s, eigenlocus %d" % (label, n))
    ax.plot([-1], [0], "rx", ms=10, mew=2, label="-1")
    ax.add_patch(plt.Circle((0, 0), 1, fill=False, lw=0.3, ls=":"))
    ax.set_xlim(-2.5, 1.5)
    ax.set_ylim(-2, 2)
    ax.set_aspect("equal")
    ax.grid(True, lw=0.3)
    ax.set_xlabel("real")
    ax.set_ylabel("imaginary")
    verdicts = "; ".join("SCR %g: %s" % (v["scr"], v.get("verdict", "stable" if v["stable"] else "unstable"))
                         for v in summary["verdicts"])
    ax.set_title("Eigenloci of Z_grid Y at each grid's own operating point, positive frequencies\n%s" % verdicts,
                 fontsize=8)
    ax.legend(fontsize=7, loc="lower right")
    fig.tight_layout()
    save_figure(fig, os.path.join(d, "nyquist.png"), dpi=80)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(7, 3.5))
    lam = scan["hermitian_min_eig_S"]
    ax.semilogx(f, lam, ".-", lw=1, ms=3)
    ax.axhline(0, color="k", lw=0.5)
    for b in summary["passivity_bands"]:
        ax.axvspan(b["from_hz"] * 0.98, b["to_hz"] * 1.02, color="tab:red", alpha=0.2)
    ax.set_xlabel("frequency (Hz)")
    ax.set_ylabel("min eig of (Y + Y^H)/2 (S)")
    ax.set_title("Passivity: shaded bands have negative damping", fontsize=9)
    ax.grid(True, which="both", lw=0.3)
    fig.tight_layout()
    save_figure(fig, os.path.join(d, "passivity.png"), dpi=80)
    plt.close(fig)


if __name__ == "__main__":
    main()
