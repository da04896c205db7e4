"""Runs from Python against qm47sim's own files: run.csv, summary.json, the expectations,
the scenario messages, and a stopped run that leaves nothing behind."""

import json
import os
import signal
import threading

import numpy as np
import pandas as pd
import pytest

import qm47
from conftest import cli, source_path

SCENARIOS = ["dip_0p2_625ms.toml", "weak_grid_scr2.toml"]


def csv_text(value):
    """A value as run.csv writes it (%.8g)."""
    return "%.8g" % value


@pytest.mark.parametrize("interface", ["native", "ieee-cigre"])
@pytest.mark.parametrize("name", SCENARIOS)
def test_run_equals_cli(tmp, name, interface):
    # Both records: the CSV as well as the default COMTRADE record.
    scenario = qm47.Scenario.load(source_path("scenarios", name))
    scenario["output.records"] = ["csv", "comtrade"]
    scenario.save(tmp / name)
    cli("-s", tmp / name, "--out", tmp / "cli", "--plots", "off", "--interface", interface)
    r = qm47.run(tmp / name, out=tmp / "py", interface=interface, progress=False)

    # The frame holds the doubles run.csv was written from: every cell's text is the file's.
    lines = (tmp / "cli" / "run.csv").read_text().splitlines()
    assert lines[0].split(",") == [r.df.index.name] + list(r.df.columns)
    assert len(lines) - 1 == len(r.df)
    table = np.column_stack([r.df.index.to_numpy(), r.df.to_numpy()])
    for line, row in zip(lines[1:], table):
        assert line == ",".join(csv_text(v) for v in row)
    # The folder Python writes is the command line's, byte for byte where no clock enters.
    assert (tmp / "py" / "run.csv").read_bytes() == (tmp / "cli" / "run.csv").read_bytes()
    assert (tmp / "py" / "run.dat").read_bytes() == (tmp / "cli" / "run.dat").read_bytes()

    cli_summary = json.loads((tmp / "cli" / "summary.json").read_text())
    py_summary = json.loads((tmp / "py" / "summary.json").read_text())
    for s in (cli_summary, py_summary, r.summary):
        for k in ("wall_s", "simulated_s_per_wall_s"):
            s.pop(k)
    assert py_summary == cli_summary
    r.summary.pop("files")
    cli_summary.pop("files")
    assert r.summary == cli_summary
    assert r.expectations.to_dict("records") == cli_summary["expectations"]
    assert r.df.attrs["units"]["p_kw"] == "kW" and r.df.attrs["units"]["v_dc"] == "V"


def test_edited_scenario_runs_as_its_file(tmp):
    """A scenario edited in Python runs exactly as the same TOML written to a file."""
    s = qm47.Scenario.load(source_path("scenarios", "weak_grid_scr2.toml"))
    s["grid.scr"] = 3.3
    s["duration_s"] = 1.5
    s["output.records"] = ["csv"]
    assert s.edited
    s.save(tmp / "edited.toml")
    cli("-s", tmp / "edited.toml", "--out", tmp / "cli", "--plots", "off")
    r = qm47.run(s, out=tmp / "py", progress=False)
    assert (tmp / "py" / "run.csv").read_bytes() == (tmp / "cli" / "run.csv").read_bytes()
    # from_dict of the same content, and the default run of the shipped scenario.
    r2 = qm47.run(qm47.Scenario.from_dict(s.data), progress=False)
    pd.testing.assert_frame_equal(r.df, r2.df, check_exact=True)


BAD = [
    ('name = "a"\n[grid]\nscr = -1\n', "grid.scr: expected a number from 1 to 10000, found -1"),
    ('name = "a"\nduration_s = "long"\n', "duration_s: expected a number"),
    ('name = "a"\n[grid\n', "TOML syntax"),
    ('name = "a"\n[sweep]\n"grid.nope" = [1, 2]\n', "grid.nope"),
]


@pytest.mark.parametrize("text, fragment", BAD)
def test_scenario_error_carries_the_cli_message(tmp, text, fragment):
    path = tmp / "bad.toml"
    path.write_text(text)
    p = cli("-s", path, check=False)
    assert p.returncode == 2
    cli_problems = p.stderr.split("nothing was run:\n", 1)[1].strip()
    for call in (lambda: qm47.Scenario.load(path), lambda: qm47.run(path, progress=False)):
        with pytest.raises(qm47.ScenarioError) as e:
            call()
        assert str(e.value) == cli_problems
        assert fragment in str(e.value)
        assert e.value.problems == cli_problems.splitlines()
    assert not (tmp / "runs").exists()


def test_from_dict_checks_like_a_file():
    with pytest.raises(qm47.ScenarioError, match=r"^<dict>:\d+:\d+: grid.scr: expected a number from 1"):
        qm47.Scenario.from_dict({"name": "a", "grid": {"scr": -1}})
    with pytest.raises(qm47.ScenarioError, match="name: missing"):
        qm47.Scenario.from_dict({"duration_s": 1.0})
    s = qm47.Scenario.from_dict({"name": "ok", "duration_s": 0.5, "event": [{"kind": "voltage", "at_s": 0.2, "pu": 0.5,
                                                                            "duration_s": 0.1}]})
    assert s["event[0].pu"] == 0.5
    with pytest.raises(KeyError):
        s["event[3].pu"]


def test_stopped_run_leaves_no_folder(tmp):
    def stop(t, d):
        if t > 0.5:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        qm47.run(source_path("scenarios", "dip_0p2_625ms.toml"), out=tmp / "stopped", progress=stop)
    assert not (tmp / "stopped").exists()

    # Ctrl-C itself (SIGINT while the loop runs) into an existing folder: only what was there stays.
    (tmp / "kept").mkdir()
    (tmp / "kept" / "notes.txt").write_text("mine")
    timer = threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        qm47.run(source_path("scenarios", "dip_0p2_625ms.toml"), out=tmp / "kept", progress=False,
                 duration=600)
    timer.join()
    assert sorted(os.listdir(tmp / "kept")) == ["notes.txt"]


def test_plot_gives_the_standard_figures():
    import matplotlib
    matplotlib.use("Agg")
    r = qm47.run(source_path("scenarios", "weak_grid_scr2.toml"), duration=0.3, progress=False)
    figures = r.plot()
    assert list(figures) == ["grid", "power", "pll", "dc_link", "states"]
    assert list(r.plot("power")) == ["power"]
    assert figures["power"].axes[0].get_lines()[0].get_xdata().shape == (len(r.df),)
