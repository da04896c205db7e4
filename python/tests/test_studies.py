"""Studies from Python equal the command line's files: scan.csv, grid_bench_verdicts.json,
validation.json, a campaign's cases; records read by the host's reader."""

import json

import numpy as np
import pandas as pd
import pytest

import qm47
from conftest import cli, source_path

SCAN = dict(frequencies=[20.0, 200.0], linearity=False, window=0.2, settle=0.1)


def test_scan_equals_cli(tmp):
    scenario = source_path("scenarios", "weak_grid_scr2.toml")
    cli("scan", scenario, "--out", tmp / "cli", "--frequencies", "20,200", "--no-linearity", "--window", "0.2",
        "--settle", "0.1", "--plots", "off", "-j", "2")
    seen = []
    y = qm47.scan(scenario, out=tmp / "py", jobs=2, progress=lambda done, total: seen.append((done, total)), **SCAN)
    # Every measured run reported, in order, ending at the total.
    assert seen and seen[-1][0] == seen[-1][1] and [d for d, _ in seen] == sorted(d for d, _ in seen)
    assert y.dims == ("frequency", "output", "input")
    assert list(y.output.values) == ["d", "q"] and list(y.input.values) == ["d", "q"]
    assert (tmp / "py" / "scan.csv").read_bytes() == (tmp / "cli" / "scan.csv").read_bytes()
    table = pd.read_csv(tmp / "cli" / "scan.csv", comment="#", float_precision="round_trip")
    np.testing.assert_array_equal(y.frequency.values, table["frequency_hz"].to_numpy())
    np.testing.assert_array_equal(y.sel(output="q", input="d").values.real, table["yqd_re_S"].to_numpy())
    np.testing.assert_array_equal(y.sel(output="d", input="q").values.imag, table["ydq_im_S"].to_numpy())
    summary = json.loads((tmp / "cli" / "summary.json").read_text())
    assert y.attrs["verdicts"] == summary["verdicts"]
    assert y.attrs["stable"] == all(v["stable"] for v in summary["verdicts"])


def test_scan_options_checked():
    with pytest.raises(TypeError, match="unexpected keyword argument 'frequency'"):
        qm47.scan(source_path("scenarios", "weak_grid_scr2.toml"), frequency=[20])
    with pytest.raises(qm47.StudyError):
        qm47.scan(source_path("scenarios", "weak_grid_scr2.toml"), frequencies=[5000.0], linearity=False)


def test_grid_bench_verdicts_equal_cli(tmp):
    profile = source_path("host", "tests", "data", "grid_bench_reduced.toml")
    cli("grid-bench", profile, "--out", tmp / "cli", "-j", "4")
    df = qm47.grid_bench(profile, out=tmp / "py", jobs=4)
    ref = json.loads((tmp / "cli" / "grid_bench_verdicts.json").read_text())
    got = json.loads((tmp / "py" / "grid_bench_verdicts.json").read_text())
    assert got == ref
    assert df.attrs["verdicts"] == ref
    assert list(df.index) == [c["name"] for c in ref["cases"]]
    assert list(df["status"]) == [c["status"] for c in ref["cases"]]


def test_validate_and_read_record(tmp):
    scenario = qm47.Scenario.load(source_path("scenarios", "dip_0p2_625ms.toml"))
    scenario["output.records"] = ["csv", "comtrade"]
    run = qm47.run(scenario, out=tmp / "run", progress=False)
    record = tmp / "run" / "run.cfg"
    cli("validate", record, tmp / "run" / "run.csv", "--out", tmp / "cli", "--no-plots")
    df = qm47.validate(record, tmp / "run" / "run.csv", out=tmp / "py")
    ref = json.loads((tmp / "cli" / "validation.json").read_text())
    got = df.attrs["validation"]
    for v in (ref, got):
        v.pop("reference"), v.pop("simulation")
    assert got == ref
    assert set(df.index.get_level_values("quantity")) == {"P", "Q", "Id", "Iq"}
    assert df.attrs["held"] == ref["held"]

    csv = qm47.read_record(tmp / "run" / "run.csv")
    # The CSV holds the run's values to 8 digits.
    assert list(csv.columns) == list(run.df.columns)
    assert len(csv) == len(run.df)
    np.testing.assert_allclose(csv["p_kw"].to_numpy(), run.df["p_kw"].to_numpy(), rtol=1e-7, atol=1e-9)
    comtrade = qm47.read_record(record)
    assert "v_pcc_a" in " ".join(comtrade.columns)
    assert len(comtrade) > len(csv)
    with pytest.raises(ValueError):
        qm47.read_record(tmp / "run" / "summary.json")


def test_campaign_rows_and_cases(tmp):
    s = qm47.Scenario.load(source_path("scenarios", "weak_grid_scr2.toml"))
    s["duration_s"] = 1.0
    result = qm47.campaign([s], sweep={"grid.scr": [2, 5]}, jobs=2, out=tmp / "camp")
    assert len(result.table) == 2
    assert sorted(result.table["grid.scr"]) == [2.0, 5.0]
    assert set(result.table["status"]) <= {"held", "FAILED"}
    name = result.table.index[0]
    case = result.case(name)
    summary = json.loads((tmp / "camp" / name / "summary.json").read_text())
    assert case.summary == summary
    assert result.table.loc[name, "pll_lock_time_s"] == summary["metrics"]["pll_lock_time_s"]


def test_ctrl_c_stops_a_campaign(tmp):
    """SIGINT while the cases run: the campaign stops them as qm47sim does, Python sees
    KeyboardInterrupt, and the folder is one `resume=True` continues."""
    import os
    import signal
    import threading

    s = qm47.Scenario.load(source_path("scenarios", "weak_grid_scr2.toml"))
    s["duration_s"] = 600.0
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        qm47.campaign([s], sweep={"grid.scr": [2, 5]}, jobs=2, out=tmp / "camp", progress=False)
    timer.join()
    manifest = json.loads((tmp / "camp" / "campaign.json").read_text())
    assert [c["name"] for c in manifest["cases"]] == ["weak_grid_scr2-scr2", "weak_grid_scr2-scr5"]
    assert not any((tmp / "camp" / c["name"] / "summary.json").exists() for c in manifest["cases"])


def test_rms_run_equals_cli_and_unbalanced_events_are_refused(tmp):
    scenario = source_path("scenarios", "dip_0p2_625ms.toml")
    cli("rms", scenario, "--out", tmp / "cli", "--plots", "off")
    r = qm47.rms(scenario, out=tmp / "py")
    assert (tmp / "py" / "run.csv").read_bytes() == (tmp / "cli" / "run.csv").read_bytes()
    assert (tmp / "py" / "unit.dyr").read_bytes() == (tmp / "cli" / "unit.dyr").read_bytes()
    assert len(r.df) > 0 and len(r.parameters) > 0
    with pytest.raises(qm47.StudyError):
        qm47.rms(source_path("scenarios", "dip_two_phase.toml"))


def test_rms_bench_rows_equal_the_bench_file(tmp):
    profile = source_path("host", "tests", "data", "rms_bench_reduced.toml")
    df = qm47.rms_bench(profile, out=tmp / "b", jobs=2, fit=False)
    bench = json.loads((tmp / "b" / "rms_bench.json").read_text())
    assert list(df.index) == [c["name"] for c in bench["cases"]]
    assert list(df["held"]) == [c["held"] for c in bench["cases"]]
    assert df.attrs["bench"] == bench
    assert not df["held"].all()  # the reduced bench has a case that must fail


def test_compare_equals_cli(tmp):
    a = qm47.run(source_path("scenarios", "dip_0p2_625ms.toml"), out=tmp / "a", progress=False)
    b = qm47.run(source_path("scenarios", "weak_grid_scr2.toml"), out=tmp / "b", progress=False)
    cli("compare", tmp / "a", tmp / "b", "--against", tmp / "a", "--out", tmp / "cli", "--no-plots")
    df = qm47.compare([a, tmp / "b"], against=a, out=tmp / "py")
    figures = json.loads((tmp / "cli" / "compare.json").read_text())["figures"]
    assert df.attrs["keys"] == [f["key"] for f in figures]
    assert list(df.columns) == ["a", "b", "baseline"]
    for (_, row), f in zip(df.iterrows(), figures):
        np.testing.assert_array_equal(row[["a", "b"]].to_numpy(dtype=float),
                                      np.array([np.nan if v is None else v for v in f["values"]], dtype=float))
    assert df.attrs["moved"] and all(m.startswith("b: ") for m in df.attrs["moved"])
    assert not qm47.compare([a], against=a).attrs["moved"]
    with pytest.raises(ValueError, match="without a folder"):
        qm47.compare([qm47.run(source_path("scenarios", "dip_0p2_625ms.toml"), progress=False)])
