#!/usr/bin/env python3
"""How far two builds' runs lie apart, in full double precision.

    bench/record_difference.py BEFORE_BUILD AFTER_BUILD

Runs the built-in default scenario and every shipped scenario (scenarios/*.toml, not the
sweeps) through each build's qm47 package (BUILD/python) and compares every row of every
channel as doubles, not as the record files' digits. Prints per scenario the largest
difference in per unit of the channel's base (phase voltages by the rated phase peak, the
DC-link voltages by the rated DC voltage, currents by the rated peak current, powers by the
rated power, frequencies by the nominal frequency, per-unit channels as they are) and
whether the flags and counters are the same bits. The shipped scenarios use the default
ratings: 690 V, 3450 kW, 50 Hz, a 1130 V DC link.

Exit code 0 when every difference is below 1e-9 pu and every flag and counter is the same,
1 otherwise.
"""
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMIT_PU = 1e-9
V_PHASE_PEAK = 690.0 * np.sqrt(2.0 / 3.0)
I_PEAK = 3450e3 / (np.sqrt(3.0) * 690.0) * np.sqrt(2.0)
DISCRETE = ("startup_counter", "contactor", "breaker", "current_control", "enabled", "lv_", "hv_", "_trip",
            "all_lines_lost", "pll_locked")

DUMP = r"""
import sys, numpy as np, qm47
path, out = sys.argv[1], sys.argv[2]
r = qm47.run(None if path == "default" else path, progress=False)
df = r.df.reset_index()
np.save(out + ".npy", df.to_numpy(dtype=float))
open(out + ".cols", "w").write(",".join(str(c) for c in df.columns))
"""


def base(channel):
    if channel in ("v_dc", "v_cap_upper", "v_cap_lower", "v_np_dev"):
        return 1130.0
    if channel.endswith("_pu") or channel.startswith("i_ref"):
        return 1.0
    if channel.startswith("v_"):
        return V_PHASE_PEAK
    if channel.startswith("i_"):
        return I_PEAK
    if channel.endswith("_kw") or channel.endswith("_kvar"):
        return 3450.0
    if channel.startswith("f_"):
        return 50.0
    return 1.0


def dump(build, scenario, out):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python"))
    subprocess.run([sys.executable, "-c", DUMP, scenario, out], env=env, check=True, stdout=subprocess.DEVNULL)
    return np.load(out + ".npy"), open(out + ".cols").read().split(",")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: record_difference.py BEFORE_BUILD AFTER_BUILD")
    before, after = sys.argv[1], sys.argv[2]
    scenarios = ["default"] + [p for p in sorted(glob.glob(os.path.join(ROOT, "scenarios", "*.toml")))
                               if not os.path.basename(p).startswith("sweep_")]
    ok, worst = True, 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for sc in scenarios:
            name = os.path.splitext(os.path.basename(sc))[0]
            a, cols = dump(before, sc, os.path.join(tmp, "a-" + name))
            b, cols_b = dump(after, sc, os.path.join(tmp, "b-" + name))
            if cols != cols_b or a.shape != b.shape:
                print(f"{name}: the runs have different rows or channels ({a.shape}, {b.shape})")
                ok = False
                continue
            largest, where, discrete_same = 0.0, "-", True
            for k, c in enumerate(cols):
                same = np.array_equal(a[:, k], b[:, k], equal_nan=True)
                if any(d in c for d in DISCRETE):
                    discrete_same &= bool(same)
                    continue
                if same:
                    continue
                d = float(np.nanmax(np.abs(a[:, k] - b[:, k]))) / base(c)
                if d > largest:
                    largest, where = d, c
            worst = max(worst, largest)
            ok &= discrete_same and largest < LIMIT_PU
            print(f"{name:26s} largest difference {largest:.2g} pu ({where}); flags and counters "
                  f"{'the same' if discrete_same else 'DIFFER'}")
    print(f"{len(scenarios)} runs: largest difference {worst:.2g} pu (limit {LIMIT_PU:g})")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
