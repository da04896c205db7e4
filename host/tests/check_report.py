#!/usr/bin/python3
"""Checks a campaign's report.html in headless Chromium.

usage: check_report.py CAMPAIGN_DIR [--screenshot PNG] [--same-table-as OTHER_CAMPAIGN_DIR]

- the page renders (a screenshot is taken) and logs nothing on the console (no script error);
- after its script ran, each sweep shows exactly one heat map;
- every case of campaign.json has one row, and each row holds what the case's summary.json
  holds: result, expectations held, lock time, P/Q error, ride-through current, peak current,
  trips and neutral-point deviation (formatted here independently of the report's writer);
- every relative link and image of the page points at a file that exists;
- with --same-table-as, the case table equals the table of the other campaign's report.
Exit code 0 when all holds; the first failures are printed.
"""
import json
import os
import subprocess
import sys
import tempfile
from html.parser import HTMLParser

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--enable-logging=stderr", "--v=0", "--window-size=1400,1800"]


class Page(HTMLParser):
    """The case table (cells by data-key), heat-map containers and every local reference."""

    def __init__(self):
        super().__init__()
        self.rows, self.heat, self.refs = [], [], []
        self._row = self._key = None
        self._text = ""

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tr" and "data-case" in a:
            self._row = {"_case": a["data-case"], "_class": a.get("class", "")}
        elif tag == "td" and self._row is not None and "data-key" in a:
            self._key, self._text = a["data-key"], ""
        elif tag == "div" and "heat" in a.get("class", "").split():
            self.heat.append((a.get("data-sweep"), a.get("data-figure"), "hidden" in a))
        for k in ("href", "src"):
            if k in a and a[k] and "://" not in a[k] and not a[k].startswith("#"):
                self.refs.append(a[k])

    def handle_endtag(self, tag):
        if tag == "td" and self._key is not None:
            self._row[self._key] = self._text.strip()
            self._key = None
        elif tag == "tr" and self._row is not None:
            self.rows.append(self._row)
            self._row = None

    def handle_data(self, data):
        if self._key is not None:
            self._text += data


def parse(html):
    p = Page()
    p.feed(html)
    return p


def chromium(url, extra):
    with tempfile.TemporaryDirectory(prefix="qm47-chromium-") as profile:
        r = subprocess.run(["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={profile}", *extra, url],
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    return r


def fixed(v, decimals):
    return "-" if v is None else f"{v:.{decimals}f}"


def expected_row(summary):
    m = summary["metrics"]
    ex = summary["expectations"]
    held = sum(1 for x in ex if x["held"])
    steady = (m.get("steady_s") or 0) > 0
    lv = m.get("lvrt_entry_time_s") is not None
    trips = ", ".join(f"{t['flag']} {t['time_s']:.4f} s" for t in summary["trips"]) or "none"
    return {
        # A case without expectations has nothing to judge, and says so in both columns.
        "result": "nothing to judge" if not ex else "held" if held == len(ex) else "FAILED",
        "expectations": f"{held}/{len(ex)}" if ex else "nothing to judge",
        "lock_time": fixed(m["pll_lock_time_s"], 4),
        "p_error": fixed(m["p_tracking_error_mean_pct"], 2) if steady else "-",
        "q_error": fixed(m["q_tracking_error_mean_pct"], 2) if steady else "-",
        "ride_through_current": fixed(m["lvrt_reactive_current_mean_pu"], 3) if lv else "-",
        "peak_current": fixed(m["converter_current_max_pu"], 2),
        "trips": trips,
        "np_deviation": fixed(m["np_deviation_max_v"], 1),
        "limits": ("\u26a0 " + "; ".join(summary["warnings"])) if summary.get("warnings") else "-",
    }


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    folder = os.path.abspath(args[0])
    shot = other = None
    if "--screenshot" in args:
        shot = args[args.index("--screenshot") + 1]
    if "--same-table-as" in args:
        other = os.path.abspath(args[args.index("--same-table-as") + 1])
    report = os.path.join(folder, "report.html")
    url = "file://" + report
    problems = []

    r = chromium(url, ["--dump-dom"])
    if r.returncode != 0:
        problems.append(f"chromium --dump-dom failed ({r.returncode}): {r.stderr[-2000:]}")
    console = [line for line in r.stderr.splitlines() if ":CONSOLE" in line]
    problems += [f"console: {line}" for line in console]
    page = parse(r.stdout)

    if shot:
        s = chromium(url, [f"--screenshot={os.path.abspath(shot)}"])
        problems += [f"console: {line}" for line in s.stderr.splitlines() if ":CONSOLE" in line]
        if s.returncode != 0 or not os.path.exists(shot) or os.path.getsize(shot) < 10000:
            problems.append(f"no screenshot of the page ({s.returncode})")

    with open(os.path.join(folder, "campaign.json")) as f:
        manifest = json.load(f)
    names = [c["name"] for c in manifest["cases"]]
    if [row["_case"] for row in page.rows] != names:
        problems.append(f"table rows {[row['_case'] for row in page.rows]} are not the cases {names}")
    for row in page.rows:
        path = os.path.join(folder, row["_case"], "summary.json")
        if not os.path.exists(path):
            if row.get("result") != "not run":
                problems.append(f"{row['_case']}: no summary.json, but the row says {row.get('result')}")
            continue
        with open(path) as f:
            want = expected_row(json.load(f))
        for key, value in want.items():
            if row.get(key) != value:
                problems.append(f"{row['_case']}: {key} is {row.get(key)!r} in the report, {value!r} in summary.json")

    for i, _ in enumerate(manifest["sweeps"]):
        shown = [fig for (sweep, fig, hidden) in page.heat if sweep == str(i) and not hidden]
        if len(shown) != 1:
            problems.append(f"sweep {i}: {len(shown)} heat maps shown after the page's script ran, expected 1")

    for ref in page.refs:
        target = os.path.normpath(os.path.join(folder, ref.split("#")[0]))
        if not os.path.exists(target):
            problems.append(f"link to a missing file: {ref}")

    if other:
        with open(report) as f:
            mine = parse(f.read()).rows
        with open(os.path.join(other, "report.html")) as f:
            theirs = parse(f.read()).rows
        if mine != theirs:
            for a, b in zip(mine, theirs):
                if a != b:
                    problems.append(f"tables differ: {a} != {b}")
            if len(mine) != len(theirs):
                problems.append(f"tables differ: {len(mine)} rows against {len(theirs)}")

    for p in problems[:30]:
        print(p)
    print(f"{report}: {len(page.rows)} rows, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
