"""qm47: the QM47TRX_DLL converter controller and the qm47sim studies from Python.

Everything runs through the same host library the qm47sim verbs use (the native module
``qm47._qm47``), so results agree with the command line bit for bit; this package only shapes
them into NumPy arrays, pandas DataFrames and xarray DataArrays. See docs/python.md.
"""

import copy
import json
import os
import re
import shutil
import tempfile
import tomllib

import numpy as np

from . import _qm47
from . import _toml

__all__ = [
    "ScenarioError", "StudyError", "Controller", "Scenario", "RunResult", "run", "read_record", "campaign",
    "CampaignResult", "scan", "grid_bench", "validate", "INPUTS", "OUTPUTS", "CHANNELS", "input_index",
    "output_index", "default_scenario_path",
]


class ScenarioError(ValueError):
    """A scenario that cannot be used. ``str(e)`` is the message qm47sim prints (every problem,
    one per line, as ``FILE:LINE:COLUMN: KEY: what was expected``); ``e.problems`` the lines."""

    def __init__(self, message, problems=()):
        super().__init__(message)
        self.problems = list(problems)


class StudyError(RuntimeError):
    """A study that could not run (the command line's exit code 2); ``e.code`` is that code."""

    def __init__(self, message, code=2):
        super().__init__(message)
        self.code = code


_qm47._set_scenario_error(ScenarioError)

# The signal table: names of the input and output array elements, as the library's other
# interfaces name them.
INPUTS = [row[1] for row in _qm47.input_signals()]
OUTPUTS = [row[1] for row in _qm47.output_signals()]
INPUT_UNITS = {row[1]: row[2] for row in _qm47.input_signals()}
OUTPUT_UNITS = {row[1]: row[2] for row in _qm47.output_signals()}
# The channels of a run's records (run.csv), with their units.
CHANNELS = {row[0]: row[1] for row in _qm47.channels()}
_INPUT_INDEX = {n: i for i, n in enumerate(INPUTS)}
_OUTPUT_INDEX = {n: i for i, n in enumerate(OUTPUTS)}


def input_index(name):
    """Element of the input array a signal-table name (or an index) stands for."""
    if isinstance(name, (int, np.integer)):
        if not 0 <= name < len(INPUTS):
            raise IndexError(f"input element {name} out of range 0 ... {len(INPUTS) - 1}")
        return int(name)
    try:
        return _INPUT_INDEX[name]
    except KeyError:
        raise KeyError(f"no input named {name!r}; the inputs are {', '.join(INPUTS)}") from None


def output_index(name):
    """Element of the output array a signal-table name (or an index) stands for."""
    if isinstance(name, (int, np.integer)):
        if not 0 <= name < len(OUTPUTS):
            raise IndexError(f"output element {name} out of range 0 ... {len(OUTPUTS) - 1}")
        return int(name)
    try:
        return _OUTPUT_INDEX[name]
    except KeyError:
        raise KeyError(f"no output named {name!r}; the outputs are {', '.join(OUTPUTS)}") from None


def _progress_bar(enabled, total, unit, desc):
    if not enabled:
        return None
    from tqdm.auto import tqdm
    return tqdm(total=total, unit=unit, desc=desc, leave=False)


class Controller(_qm47._Controller):
    """One instance of the controller library, driven as a host drives it.

    ``Controller(lib=None, interface="native", start_time=0.0, inputs=None, outputs=None)``:
    the library of this build unless ``lib`` names one (``interface="ieee-cigre"``: the
    IEEE/Cigre model build, called once per control period as qm47sim calls it); ``inputs``
    (51) is the array the instance is created with, ``outputs`` (40) the output array it starts
    from (both zeros by default).

    ``step(t, inputs)`` makes one host call and returns the 40 outputs after it;
    ``step_many(times, inputs)`` one call per row of an (N, 51) float64 array, the outputs as
    (N, 40). ``inputs`` of ``step`` may also be a mapping of signal names (or indices) to values,
    applied to the inputs of the previous call.
    """

    def __init__(self, lib=None, interface="native", start_time=0.0, inputs=None, outputs=None):
        if isinstance(inputs, dict):
            inputs = self._merged(np.zeros(len(INPUTS)), inputs)
        super().__init__(lib or "", interface, float(start_time), inputs, outputs)

    @staticmethod
    def _merged(base, changes):
        a = np.array(base, dtype=np.float64)
        for k, v in changes.items():
            a[input_index(k)] = v
        return a

    def step(self, t, inputs):
        if isinstance(inputs, dict):
            inputs = self._merged(self.last_inputs, inputs)
        return super().step(t, inputs)

    def output(self, name):
        """The current value of one output, by name or index."""
        return float(self.outputs[output_index(name)])

    def outputs_dict(self):
        """The current outputs by name."""
        return dict(zip(OUTPUTS, self.outputs.tolist()))

    def step_frame(self, times, inputs):
        """``step_many`` as a DataFrame indexed by time with the outputs' names as columns."""
        import pandas as pd
        out = self.step_many(times, inputs)
        df = pd.DataFrame(out, index=pd.Index(np.asarray(times), name="t"), columns=OUTPUTS)
        df.attrs["units"] = dict(OUTPUT_UNITS)
        return df

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def default_scenario_path():
    """The shipped scenario the built-in default run corresponds to (startup at rated power)."""
    return os.path.join(_qm47.SOURCE_DIR, "scenarios", "startup_rated_power.toml")


_PATH_PART = re.compile(r"^([A-Za-z0-9_]+)(?:\[(\d+)\])?$")


class Scenario:
    """A scenario: the content of a scenario file as a dictionary (``.data``), editable.

    ``Scenario.load(path)`` reads a file, ``Scenario.from_dict(d)`` takes a dictionary of the
    file's schema; both are checked by the host's reader, and a bad one raises
    ``ScenarioError`` with the command line's message. ``s["grid.scr"] = 2`` or
    ``s.set("event[0].pu", 0.3)`` edit by the paths sweeps use; ``s.sweep(...)`` declares a
    sweep. A scenario loaded and not edited runs from its file, exactly as ``qm47sim -s``.
    """

    def __init__(self, data, path=None, _checked=False):
        self.data = data
        self.path = path
        self._pristine = copy.deepcopy(data) if path else None
        if not _checked:
            self.check()

    @classmethod
    def load(cls, path):
        path = os.fspath(path)
        # The host reads the file first, so that its messages (and their lines) are the CLI's.
        _qm47.check_scenario(path, "", "")
        with open(path, "rb") as f:
            data = tomllib.load(f)
        return cls(data, path=os.path.abspath(path), _checked=True)

    @classmethod
    def from_dict(cls, d, name_for_messages="<dict>"):
        s = cls(copy.deepcopy(dict(d)), _checked=True)
        s._label = name_for_messages
        s.check()
        return s

    @classmethod
    def from_toml(cls, text, name_for_messages="<text>"):
        _qm47.check_scenario("", text, name_for_messages)
        s = cls(tomllib.loads(text), _checked=True)
        s._label = name_for_messages
        return s

    @property
    def name(self):
        return self.data.get("name", "")

    @property
    def edited(self):
        return self.path is None or self.data != self._pristine

    def copy(self):
        s = Scenario(copy.deepcopy(self.data), _checked=True)
        s._label = self._source()[2]
        return s

    def _source(self):
        """(path, text, name) as the host's reader takes them."""
        if not self.edited:
            return self.path, "", ""
        data = self.data
        label = getattr(self, "_label", "<dict>")
        if self.path:
            # A record to play back stays where the file named it.
            pb = data.get("playback")
            if isinstance(pb, dict) and isinstance(pb.get("file"), str) and not os.path.isabs(pb["file"]):
                data = copy.deepcopy(data)
                data["playback"]["file"] = os.path.join(os.path.dirname(self.path), pb["file"])
            label = self.path + " (edited)"
        return "", _toml.dumps(data), label

    def to_toml(self):
        """The scenario as TOML text (what runs when it has been edited)."""
        return _toml.dumps(self.data)

    def save(self, path):
        with open(path, "w") as f:
            f.write(self.to_toml())

    def check(self):
        """Checks the scenario as ``qm47sim --check`` does; returns a small description."""
        return _qm47.check_scenario(*self._source())

    def settings_inputs(self):
        """The controller's 51 inputs for this scenario's settings (measurements zero)."""
        return _qm47.scenario_settings_inputs(*self._source())

    def cases(self):
        """The cases of the scenario's sweep (one without a sweep): (name, parameters, toml)."""
        return _qm47.expand_scenario(*self._source())

    # Editing by the paths sweeps use: "grid.scr", "event[0].pu", "expect[1].min".
    def _walk(self, path, create):
        parts = path.split(".")
        node = self.data
        for i, part in enumerate(parts):
            m = _PATH_PART.match(part)
            if not m:
                raise KeyError(f"{path}: {part!r} is not a key or key[N]")
            key, index = m.group(1), m.group(2)
            last = i == len(parts) - 1
            if index is not None:
                items = node.get(key)
                if not isinstance(items, list) or int(index) >= len(items):
                    raise KeyError(f"{path}: the scenario has no {key}[{index}]")
                if last:
                    raise KeyError(f"{path}: names a whole table; name one of its keys")
                node = items[int(index)]
                continue
            if last:
                return node, key
            if key not in node:
                if not create:
                    raise KeyError(f"{path}: the scenario has no {key}")
                node[key] = {}
            node = node[key]
            if not isinstance(node, dict):
                raise KeyError(f"{path}: {key} is not a table")
        raise KeyError(path)

    def __getitem__(self, path):
        node, key = self._walk(path, False)
        return node[key]

    def __setitem__(self, path, value):
        node, key = self._walk(path, True)
        node[key] = value

    def set(self, path, value):
        """Sets one value by its path and returns the scenario (for chaining)."""
        self[path] = value
        return self

    def sweep(self, **paths):
        """Replaces the sweep: ``s.sweep(**{"grid.scr": [2, 5], "event[0].pu": [0.2, 0.5]})``."""
        self.data["sweep"] = {k: list(v) if not isinstance(v, dict) else dict(v) for k, v in paths.items()}
        return self

    def __repr__(self):
        where = f" from {self.path}" if self.path else ""
        return f"<qm47.Scenario {self.name!r}{where}{' (edited)' if self.path and self.edited else ''}>"


def _scenario_source(scenario):
    if isinstance(scenario, Scenario):
        return scenario._source()
    if isinstance(scenario, dict):
        return Scenario.from_dict(scenario)._source()
    if scenario is None:
        return "", "", ""  # the built-in scenario, as qm47sim without -s
    return os.fspath(scenario), "", ""


class RunResult:
    """One run: ``df`` (the channels of run.csv, indexed by time in s, units in
    ``df.attrs["units"]``), ``summary`` (summary.json), ``expectations`` (a DataFrame), ``out``
    (the folder, when one was written)."""

    def __init__(self, raw):
        import pandas as pd
        cols, units = list(raw["columns"]), list(raw["units"])
        data = raw["data"]
        df = pd.DataFrame(data, columns=cols)
        if "t" in cols:
            df = df.set_index("t")
        df.attrs["units"] = {c: u for c, u in zip(cols, units) if c != "t"}
        self.df = df
        self.summary = json.loads(raw["summary"])
        self.name = raw["name"]
        self.out = raw["out"]
        ex = self.summary.get("expectations", [])
        self.expectations = pd.DataFrame(ex, columns=["expected", "observed", "held", "skipped"])

    @property
    def metrics(self):
        return self.summary["metrics"]

    @property
    def held(self):
        """True when every expectation held (the command line's exit code 0)."""
        return bool(self.summary["all_expectations_held"])

    def plot(self, which=None):
        """The standard figures of a run (grid, power, pll, dc_link, states) as matplotlib
        figures in a dict; ``which`` picks some of them."""
        from . import _plot
        return _plot.run_figures(self, which)

    def __repr__(self):
        return (f"<qm47.RunResult {self.name!r}: {len(self.df)} rows, "
                f"expectations {'held' if self.held else 'FAILED'}>")


def run(scenario=None, out=None, interface="native", lib=None, step=None, duration=None, progress=True):
    """Runs a scenario (a Scenario, a dict, a path; None: the built-in default scenario) in
    closed loop with the controller, as ``qm47sim -s FILE --plots off`` does.

    ``out``: also write the run folder (run.csv, run.cfg/.dat, summary.json) there.
    ``interface``: "native" or "ieee-cigre"; ``lib``: the library to load; ``step``,
    ``duration``: the command line's --step and --duration. Ctrl-C stops the run and removes
    the files it had begun. ``progress``: a progress bar (tqdm), or a function f(t, duration)
    called four times per simulated second.
    """
    path, text, name = _scenario_source(scenario)
    bar = None
    state = {"last": 0.0}
    if callable(progress):
        report = progress
    elif progress:
        def report(t, d):
            nonlocal bar
            if bar is None:
                bar = _progress_bar(True, round(d, 2), "s", "simulating")
            bar.update(round(t - state["last"], 2))
            state["last"] = round(t, 2)
    else:
        report = None
    try:
        raw = _qm47.run(path, text, name, lib or "", interface, os.fspath(out) if out else "",
                        float(step or 0.0), float(duration or 0.0), report)
    finally:
        if bar is not None:
            bar.close()
    return RunResult(raw)


def read_record(path):
    """A COMTRADE (1991, 1999, 2013; .cfg/.dat) or CSV record as a DataFrame indexed by time
    in s, read by the host's own reader."""
    import pandas as pd
    raw = _qm47.read_record(os.fspath(path))
    df = pd.DataFrame({n: c for n, c in zip(raw["names"], raw["columns"])},
                      index=pd.Index(raw["time"], name="t"))
    return df


# Studies: thin calls of the command line's study functions; their results are read from
# the files those functions write (a temporary folder when no `out` is given).

class _Folder:
    def __init__(self, out, prefix):
        self.temporary = out is None
        self.path = tempfile.mkdtemp(prefix=prefix) if out is None else os.path.abspath(os.fspath(out))

    def done(self):
        if self.temporary:
            shutil.rmtree(self.path, ignore_errors=True)


def _check_study(code, what, folder, verdicts=(0, 1)):
    """Raises unless ``code`` is one of the study's verdicts (for every study 0 and 1; for a
    scan also 3, every grid stable but the time domain disagreeing with a --min-scr figure)."""
    if code in verdicts:
        return
    folder.done()
    if code == 2:
        raise StudyError(f"{what}: nothing could run (see the messages above)", code)
    if code == 128 + 2:
        raise KeyboardInterrupt
    if code > 128:
        raise StudyError(f"{what}: stopped by signal {code - 128}", code)
    raise StudyError(f"{what}: stopped (exit code {code})", code)


class CampaignResult:
    """A campaign's cases: ``table`` (a DataFrame, one row per case: parameters, figures,
    verdict), ``case(name)`` that case's RunResult read from its folder, ``out``."""

    def __init__(self, out, table, code):
        self.out = out
        self.table = table
        self.code = code

    @property
    def held(self):
        return self.code == 0

    def case(self, name):
        return _read_run_folder(os.path.join(self.out, name))

    def _repr_html_(self):
        return self.table._repr_html_()

    def __repr__(self):
        return f"<qm47.CampaignResult {len(self.table)} cases in {self.out}>\n{self.table!r}"


def _read_run_folder(folder):
    """A RunResult from a run folder qm47sim wrote: summary.json and run.csv (every channel),
    or, from a run that wrote only the default COMTRADE record, run.cfg/run.dat (its channels,
    times from 0)."""
    import pandas as pd
    csv = os.path.join(folder, "run.csv")
    if os.path.exists(csv):
        df = pd.read_csv(csv, float_precision="round_trip")
    else:
        df = read_record(os.path.join(folder, "run.cfg")).reset_index()
    with open(os.path.join(folder, "summary.json")) as f:
        summary = f.read()
    cols = list(df.columns)
    return RunResult({"columns": cols, "units": [CHANNELS.get(c, "") for c in cols], "data": df.to_numpy(),
                      "summary": summary, "name": json.loads(summary)["scenario"]["name"], "out": folder})


def _campaign_table(out):
    import pandas as pd
    with open(os.path.join(out, "campaign.json")) as f:
        manifest = json.load(f)
    rows = []
    for case in manifest.get("cases", []):
        row = {"case": case["name"], "group": case.get("group", "")}
        for p in case.get("parameters", []):
            row[p[0] if isinstance(p, list) else p.get("path")] = _number(p[1] if isinstance(p, list) else p.get("value"))
        summary_path = os.path.join(out, case["name"], "summary.json")
        if os.path.exists(summary_path):
            with open(summary_path) as f:
                s = json.load(f)
            ex = s.get("expectations", [])
            row["status"] = "held" if s.get("all_expectations_held") else "FAILED"
            row["expectations_held"] = sum(1 for e in ex if e.get("held"))
            row["expectations"] = len(ex)
            for k, v in s.get("metrics", {}).items():
                row[k] = np.nan if v is None else v
            row["trips"] = ", ".join(f"{t['flag']} at {t['time_s']:.4f} s" for t in s.get("trips", []))
        else:
            row["status"] = "not run"
        rows.append(row)
    return pd.DataFrame(rows).set_index("case") if rows else pd.DataFrame()


def _number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return text


def campaign(scenarios, sweep=None, jobs=None, out=None, interface="native", lib=None, plots=False,
             resume=False, slurm=False, dry_run=False, sbatch=(), run_options=(), progress=True):
    """Runs scenarios and their sweeps as ``qm47sim campaign`` does (one process per case, ``jobs``
    at a time, or a Slurm job array with ``slurm=True``) and returns a CampaignResult.

    ``scenarios``: a path, a folder, a Scenario, or a list of them; ``sweep``: a sweep (paths to
    value lists) given to every scenario passed in (it replaces theirs); ``out``: the campaign
    folder (None: a new folder under the system's temporary directory, which is kept, since the
    result reads each case's run from it). ``progress``: a bar over the cases (tqdm).
    """
    if isinstance(scenarios, (str, os.PathLike, Scenario, dict)):
        scenarios = [scenarios]
    staged = tempfile.mkdtemp(prefix="qm47-campaign-inputs-")
    inputs = []
    try:
        for k, sc in enumerate(scenarios):
            if isinstance(sc, dict):
                sc = Scenario.from_dict(sc)
            if isinstance(sc, Scenario) and (sweep is not None or sc.edited):
                sc = sc.copy()
                if sweep is not None:
                    sc.sweep(**sweep)
                sc.check()
                p = os.path.join(staged, f"{k:03d}-{sc.name}.toml")
                sc.save(p)
                inputs.append(p)
            elif isinstance(sc, Scenario):
                inputs.append(sc.path)
            else:
                if sweep is not None:
                    s2 = Scenario.load(sc).copy()
                    s2.sweep(**sweep)
                    p = os.path.join(staged, f"{k:03d}-{s2.name}.toml")
                    s2.save(p)
                    inputs.append(p)
                else:
                    inputs.append(os.path.abspath(os.fspath(sc)))
        if out is None:
            out = tempfile.mkdtemp(prefix="qm47-campaign-")
            os.rmdir(out)
        out = os.path.abspath(os.fspath(out))
        from . import _studies
        with _studies.CaseProgress(out, progress and not slurm, "campaign"):
            code = _qm47.campaign(inputs, out, lib or "", interface, int(jobs or 0), bool(plots), bool(resume),
                                  bool(slurm), bool(dry_run), list(sbatch), list(run_options))
    finally:
        shutil.rmtree(staged, ignore_errors=True)
    if code == 2 or (code > 2 and not os.path.exists(os.path.join(out, "campaign.json"))):
        raise StudyError("campaign: nothing could run (see the messages above)", code)
    if code > 2:
        raise KeyboardInterrupt
    table = _campaign_table(out) if not slurm else None
    return CampaignResult(out, table, code)


_SCAN_KEYS = {"from_hz": "from", "to": "to", "points": "points", "frequencies": "frequencies", "frame": "frame",
              "injection": "injection", "amplitude": "amplitude", "at": "at", "window": "window",
              "settle": "settle", "linearity": "linearity", "linearity_factor": "linearity_factor",
              "linearity_threshold": "linearity_threshold", "grid": "grid", "min_scr": "min_scr"}


def compare(runs, labels=None, channels=None, window=None, against=None, tolerance=0.01, out=None, plots=False):
    """Runs side by side, as ``qm47sim compare`` puts them: run or case folders (each with
    summary.json and run.csv; a RunResult written with ``out=`` counts by its ``.out``),
    overlaid in ``out`` (compare.html, compare.json, PNGs with ``plots=True``). Returns the key
    figures as a DataFrame (one row per figure, one column per run, ``baseline`` with
    ``against``); ``.attrs["moved"]`` lists the figures that moved beyond ``tolerance`` against
    the baseline (the command's exit code 1)."""
    import pandas as pd

    def folder(r):
        path = getattr(r, "out", None) if not isinstance(r, (str, os.PathLike)) else r
        if path is None:
            raise ValueError("compare: a run without a folder (run it with out=...)")
        return os.fspath(path)

    start, stop = (0.0, 0.0) if window is None else (float(window[0]), float(window[1]))
    if window is not None and not start < stop:
        raise ValueError("compare: window is (from, to) with from < to")
    target = _Folder(out, "qm47-compare-")
    try:
        r = _qm47.compare([folder(x) for x in runs], list(labels or []), list(channels or []), start, stop,
                          folder(against) if against is not None else "", float(tolerance), target.path, bool(plots))
    finally:
        target.done()
    rows = {}
    for f in r["figures"]:
        row = dict(zip(r["labels"], f["values"]))
        if r["baseline"]:
            row["baseline"] = f["baseline"]
        rows[f["label"]] = row
    df = pd.DataFrame.from_dict(rows, orient="index")
    df.attrs["moved"] = list(r["moved"])
    df.attrs["keys"] = [f["key"] for f in r["figures"]]
    return df


def rms(scenario=None, out=None, step=1e-3, duration=None, plots=False):
    """The scenario in the RMS domain, as ``qm47sim rms`` runs it: the positive-sequence
    network with the unit as the generic REGC_A + REEC_A models, at a fixed ``step`` (s).
    Returns a RunResult read from the folder it writes (``.df``, ``.summary``,
    ``.expectations``), with ``.parameters`` (the parameter table as a DataFrame: value and
    where it came from); the PSS/E records ``unit.dyr`` and ``unit.raw`` are in the folder
    when ``out`` is given. A scenario the domain cannot take (an unbalanced event) raises
    StudyError with the command's message on standard error."""
    import pandas as pd
    from . import _studies
    with _studies.scenario_file(scenario) as path:
        folder = _Folder(out, "qm47-rms-")
        code = _qm47.rms(path, folder.path, float(step), float(duration or 0.0), "wait" if plots else "off")
        _check_study(code, "rms", folder)
        try:
            result = _read_run_folder(folder.path)
            result.parameters = pd.read_csv(os.path.join(folder.path, "parameters.csv"))
            result.exit_code = code
            return result
        finally:
            folder.done()


def rms_bench(profile, out=None, jobs=None, lib=None, plots=False, resume=False, fit=True, step=1e-3,
              fit_evaluations=300):
    """A profile's balanced cases in the EMT and the RMS domain, judged with the published
    metrics as ``qm47sim rms-bench`` judges them: one row per case (name, family, held, each
    quantity's verdict, failures, likely causes); the whole ``rms_bench.json`` in
    ``.attrs["bench"]``."""
    import pandas as pd
    folder = _Folder(out, "qm47-rms-bench-")
    code = _qm47.rms_bench(os.fspath(profile), folder.path, lib or "", int(jobs or 0), bool(plots), bool(resume),
                           bool(fit), float(step), int(fit_evaluations))
    _check_study(code, "rms_bench", folder)
    try:
        with open(os.path.join(folder.path, "rms_bench.json")) as f:
            bench = json.load(f)
    finally:
        folder.done()
    rows = []
    for c in bench["cases"]:
        row = {k: c.get(k) for k in ("name", "family", "title", "held")}
        for q, ok in c.get("quantities", {}).items():
            row[q] = ok
        row["failures"] = "; ".join(c.get("failures", [])) or c.get("error", "")
        row["causes"] = "; ".join(c.get("causes", []))
        rows.append(row)
    df = pd.DataFrame(rows).set_index("name") if rows else pd.DataFrame()
    df.attrs["bench"] = bench
    return df


def scan(scenario, out=None, jobs=None, interface="native", lib=None, plots=False, progress=True, **options):
    """Frequency scan as ``qm47sim scan`` does: the options are the command line's
    (``frequencies=[...]``, ``from_hz=``, ``to=``, ``points=``, ``frame="dq"|"sequence"``,
    ``injection="series-voltage"|"shunt-current"``, ``amplitude=0.01`` or ``(d, q)``, ``at=``,
    ``window=``, ``settle=``, ``linearity=True|False``, ``linearity_factor=``,
    ``linearity_threshold=``, ``grid=[(scr, x_over_r), ...]``, ``min_scr=True``), given ones
    overriding the scenario's [scan] table.

    Returns an ``xarray.DataArray`` of the complex admittance with dims (frequency, output,
    input); ``.attrs`` hold the verdicts and the summary (summary.json), and the per-point
    table (scan.csv) as ``.attrs["table"]``. ``progress``: a bar over the measured runs
    (tqdm), or a function f(done, total).
    """
    from . import _studies
    settings = {}
    for k, v in options.items():
        if k not in _SCAN_KEYS:
            raise TypeError(f"scan() got an unexpected keyword argument {k!r}")
        if v is None:
            continue
        if k == "amplitude":
            v = (float(v), float(v)) if np.ndim(v) == 0 else tuple(float(x) for x in v)
            if len(v) != 2:
                raise ValueError("amplitude: one value, or d, q")
        elif k == "grid":
            v = [(float(g[0]), float(g[1]) if len(g) > 1 else float("nan")) for g in
                 ([v] if np.ndim(v) == 1 and not isinstance(v[0], (list, tuple)) else v)]
        elif k == "frequencies":
            v = [float(x) for x in np.atleast_1d(v)]
        settings[_SCAN_KEYS[k]] = v
    with _studies.scenario_file(scenario) as path:
        folder = _Folder(out, "qm47-scan-")
        bar = None

        def report(done, total):
            nonlocal bar
            if callable(progress):
                progress(done, total)
                return
            if bar is None:
                bar = _progress_bar(True, total, "run", "scan")
            bar.n = done
            bar.refresh()

        try:
            code = _qm47.scan(path, folder.path, lib or "", interface, int(jobs or 0), "wait" if plots else "off",
                              settings, report if progress else None)
        finally:
            if bar is not None:
                bar.close()
        _check_study(code, "scan", folder, verdicts=(0, 1, 3))
        try:
            return _studies.read_scan(folder.path, code, None if folder.temporary else folder.path)
        finally:
            folder.done()


def grid_bench(profile, out=None, jobs=None, lib=None, plots=False, resume=False, slurm=False, dry_run=False,
               sbatch=(), progress=True):
    """A grid-code profile's bench as ``qm47sim grid-bench`` does; returns the requirement
    verdicts (grid_bench_verdicts.json) as a DataFrame, one row per requirement and case, with
    the whole file in ``.attrs["verdicts"]``. ``progress``: a bar over the cases (tqdm)."""
    from . import _studies
    folder = _Folder(out, "qm47-grid-bench-")
    with _studies.CaseProgress(folder.path, progress and not slurm, "grid bench"):
        code = _qm47.grid_bench(os.fspath(profile), folder.path, lib or "", int(jobs or 0), bool(plots),
                                bool(resume), bool(slurm), bool(dry_run), list(sbatch))
    _check_study(code, "grid_bench", folder)
    try:
        if slurm:
            return None
        return _studies.read_bench(folder.path, code, None if folder.temporary else folder.path)
    finally:
        folder.done()


def validate(reference=None, simulation=None, replay=None, out=None, **options):
    """Validation as ``qm47sim validate`` does (``replay=RECORD`` plays a record back into the
    closed loop); the options are the command line's (``ref_map``, ``sim_map``, ``scenario``,
    ``lib``, ``interface``, ``offset``, ``sim_shift``, ``limits``, ``rated_power_kw``,
    ``rated_voltage``, ``frequency``, ``fault=(onset, clearance)``, ``exclude_onset_ms``,
    ``exclude_clearance_ms``, ``step=["q@2.0", ...]``, ``plots``). Returns the window metrics
    as a DataFrame, the whole validation.json in ``.attrs["validation"]``."""
    from . import _studies
    if (replay is None) == (reference is None or simulation is None):
        raise ValueError("validate: give reference and simulation, or replay")
    args = {k: v for k, v in options.items() if v is not None}
    args.setdefault("plots", False)
    for k in ("reference", "simulation", "replay"):
        v = locals()[k]
        if v is not None:
            args[k] = os.fspath(v)
    if "scenario" in args:
        args["scenario"] = os.fspath(args["scenario"])
    if "fault" in args:
        args["fault"] = [float(x) for x in args["fault"]]
    if "step" in args and isinstance(args["step"], str):
        args["step"] = [args["step"]]
    folder = _Folder(out, "qm47-validation-")
    args["out"] = folder.path
    code = _qm47.validate(args)
    _check_study(code, "validate", folder)
    try:
        return _studies.read_validation(folder.path, code, None if folder.temporary else folder.path)
    finally:
        folder.done()
