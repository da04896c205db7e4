"""Speed of the qm47 Python package against the command line and the native library.

usage: PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_bench.py

- qm47.run of the built-in default scenario (with and without the run folder) against
  `qm47sim --no-plots` of the same scenario, best of five wall times each;
- Controller.step_many over a reference recording against a host's own C loop calling the
  library's step entry point over the same rows (per host call);
- Controller.step per call from a Python loop.
"""

import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import qm47

BEST_OF = 5


def best(f, n=BEST_OF):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def recording(name):
    path = os.path.join(qm47._qm47.SOURCE_DIR, "tests", "data", "recordings", name)
    raw = lzma.decompress(open(path, "rb").read())
    calls = struct.unpack_from("<I", raw, 8)[0]
    pos = 24 + 8 + 51 * 8 + 40 * 8 + 104
    rec = np.frombuffer(raw, "<f8", calls * 93, pos).reshape(calls, 93)
    return rec[:, 0].copy(), np.ascontiguousarray(rec[:, 1:52])


def main():
    work = tempfile.mkdtemp(prefix="qm47-python-bench-")
    try:
        qm47sim = os.path.join(qm47._qm47.BUILD_DIR, "qm47sim")
        cli = best(lambda: subprocess.run([qm47sim, "--no-plots", "--out", os.path.join(work, "cli")],
                                          stdout=subprocess.DEVNULL, check=False))
        py_out = best(lambda: qm47.run(out=os.path.join(work, "py"), progress=False))
        py_mem = best(lambda: qm47.run(progress=False))
        print("qm47.run, built-in default scenario (best of %d wall times)" % BEST_OF)
        print(f"  qm47sim --no-plots          {cli * 1e3:8.1f} ms (process start and library load included)")
        print(f"  qm47.run(out=DIR)           {py_out * 1e3:8.1f} ms  ({(py_out / cli - 1) * 100:+.1f} %)")
        print(f"  qm47.run() (no folder)      {py_mem * 1e3:8.1f} ms  ({(py_mem / cli - 1) * 100:+.1f} %)")

        times, inputs = recording("dip_to_half_voltage.qm47rec.xz")
        n = len(times)

        def many():
            # A fresh instance each time, created before the clock starts (as the native loop's).
            with qm47.Controller() as c:
                t0 = time.perf_counter()
                c.step_many(times, inputs)
                return time.perf_counter() - t0

        native = min(qm47._qm47._native_loop_seconds(times, inputs) for _ in range(BEST_OF))
        py_many = min(many() for _ in range(BEST_OF))
        print(f"Controller.step_many over a recording ({n} host calls, best of {BEST_OF})")
        print(f"  native loop (C, entry point) {native / n * 1e9:7.1f} ns per host call")
        print(f"  Controller.step_many         {py_many / n * 1e9:7.1f} ns per host call "
              f"({py_many / native:.2f} x native)")

        c = qm47.Controller()
        m = min(n, 100000)
        rows = [inputs[i] for i in range(m)]

        def single():
            step = c.step
            for i in range(m):
                step(times[i], rows[i])

        py_step = best(single, 3)
        c.close()
        print(f"Controller.step from a Python loop: {py_step / m * 1e6:.2f} us per call ({m} calls)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
