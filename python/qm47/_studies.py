"""Results of the studies as pandas and xarray objects, read from the files the host's study
functions write (the verdicts are theirs; nothing is judged again here)."""

import contextlib
import json
import os
import re
import shutil
import tempfile

import numpy as np


@contextlib.contextmanager
def scenario_file(scenario):
    """A path to the scenario as a file (a temporary copy for an edited Scenario or a dict)."""
    from . import Scenario, default_scenario_path
    if scenario is None:
        yield default_scenario_path()
        return
    if isinstance(scenario, dict):
        scenario = Scenario.from_dict(scenario)
    if isinstance(scenario, Scenario) and scenario.edited:
        scenario.check()
        d = tempfile.mkdtemp(prefix="qm47-scenario-")
        try:
            p = os.path.join(d, f"{scenario.name}.toml")
            path, text, _ = scenario._source()
            with open(p, "w") as f:
                f.write(text)
            yield p
        finally:
            shutil.rmtree(d, ignore_errors=True)
        return
    yield scenario.path if isinstance(scenario, Scenario) else os.path.abspath(os.fspath(scenario))


_Y = re.compile(r"^y([a-z]+)_re_S$")


def read_scan(folder, code, out):
    """scan.csv as a DataArray of complex admittance (frequency, output, input)."""
    import pandas as pd
    import xarray as xr
    table = pd.read_csv(os.path.join(folder, "scan.csv"), comment="#", float_precision="round_trip")
    with open(os.path.join(folder, "scan.csv")) as f:
        note = f.readline().lstrip("# ").strip()
    with open(os.path.join(folder, "summary.json")) as f:
        summary = json.load(f)
    pairs = [m.group(1) for m in map(_Y.match, table.columns) if m]
    half = len(pairs[0]) // 2
    outputs = list(dict.fromkeys(p[:half] for p in pairs))
    inputs = list(dict.fromkeys(p[half:] for p in pairs))
    y = np.full((len(table), len(outputs), len(inputs)), np.nan + 0j)
    for p in pairs:
        y[:, outputs.index(p[:half]), inputs.index(p[half:])] = (
            table[f"y{p}_re_S"].to_numpy() + 1j * table[f"y{p}_im_S"].to_numpy())
    da = xr.DataArray(y, dims=("frequency", "output", "input"),
                      coords={"frequency": table["frequency_hz"].to_numpy(), "output": outputs, "input": inputs},
                      name="admittance")
    da.attrs.update({
        "units": "S",
        "description": note,
        "stable": code in (0, 3),
        "time_domain_agrees": code != 3,  # with every --min-scr figure (exit code 3 when not)
        "verdicts": summary.get("verdicts", []),
        "passivity_bands": summary.get("passivity_bands", []),
        "min_scr": summary.get("min_scr", []),
        "nonlinear_points_hz": summary.get("nonlinear_points_hz", []),
        "operating_point": summary.get("operating_point", {}),
        "summary": summary,
        "table": table,
        "out": out,
    })
    da.frequency.attrs["units"] = "Hz"
    return da


def read_bench(folder, code, out):
    """grid_bench_verdicts.json as a DataFrame, one row per case, its figures as columns."""
    import pandas as pd
    with open(os.path.join(folder, "grid_bench_verdicts.json")) as f:
        verdicts = json.load(f)
    rows = []
    for c in verdicts.get("cases", []):
        row = {"case": c.get("name"), "family": c.get("family"), "title": c.get("title"),
               "status": c.get("status"), "held": c.get("status") in ("held", "allowed"),
               "reasons": "; ".join(c.get("reasons", [])), "note": c.get("note", "")}
        for k, v in (c.get("figures") or {}).items():
            if k != "plot" and not isinstance(v, (list, dict)):
                row[k] = v
        rows.append(row)
    df = pd.DataFrame(rows).set_index("case") if rows else pd.DataFrame()
    df.attrs["verdicts"] = verdicts
    df.attrs["all_held"] = verdicts.get("all_held")
    df.attrs["out"] = out
    return df


def read_validation(folder, code, out):
    """validation.json as a DataFrame, one row per window and quantity with its metrics."""
    import pandas as pd
    with open(os.path.join(folder, "validation.json")) as f:
        v = json.load(f)
    rows = []
    for w in v.get("windows", []):
        for q, m in w.get("quantities", {}).items():
            limits = m.get("limits", [np.nan] * 3)
            rows.append({"window": w.get("name"), "quantity": q, "from_s": w.get("from_s"), "to_s": w.get("to_s"),
                         "samples": w.get("samples"), "mean_error": m.get("mean_error"),
                         "mean_abs_error": m.get("mean_abs_error"), "max_error": m.get("max_error"),
                         "max_error_limit": limits[0], "mean_error_limit": limits[1],
                         "mean_abs_error_limit": limits[2], "held": m.get("held")})
    df = pd.DataFrame(rows)
    if rows:
        df = df.set_index(["window", "quantity"])
    df.attrs["validation"] = v
    df.attrs["held"] = v.get("held")
    df.attrs["out"] = out
    return df


class CaseProgress:
    """A progress bar over a campaign folder's cases while the study runs (in another thread):
    the cases of campaign.json whose summary.json was written since the study began."""

    def __init__(self, out, enabled, desc):
        import threading
        self.out, self.enabled, self.desc = out, enabled, desc
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True) if enabled else None

    def __enter__(self):
        import time
        self.start = time.time() - 1.0
        if self.thread:
            self.thread.start()
        return self

    def __exit__(self, *exc):
        if self.thread:
            self.stop.set()
            self.thread.join()

    def _count(self, names):
        done = 0
        for n in names:
            try:
                done += os.stat(os.path.join(self.out, n, "summary.json")).st_mtime >= self.start
            except OSError:
                pass
        return done

    def _watch(self):
        from tqdm.auto import tqdm
        bar, names = None, None
        while True:
            finished = self.stop.wait(0.2)
            if names is None:
                try:
                    with open(os.path.join(self.out, "campaign.json")) as f:
                        names = [c["name"] for c in json.load(f).get("cases", [])]
                except (OSError, ValueError, KeyError, TypeError):
                    names = None
                if names is not None:
                    bar = tqdm(total=len(names), unit="case", desc=self.desc, leave=False)
            if bar is not None:
                bar.update(self._count(names) - bar.n)
            if finished:
                break
        if bar is not None:
            bar.close()
