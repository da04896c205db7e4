#!/bin/sh
# The browser test of the reports' interactive waveforms (a ctest test): makes a short run with
# QM47SIM into WORK, a comparison of it with a second run, a validation of its record played
# back and a frequency scan, and opens their pages in headless
# Chromium through Playwright (test_waveform_view.mjs). Chromium is started and stopped by the
# test itself. Without node, the plotting library or Chromium the test is skipped (exit 77)
# with the reason, except in CI (CI=true), where it fails.
#   run_browser_test.sh QM47SIM SCENARIO MODULES_DIR WORK
set -u
qm47sim=$1 scenario=$2 modules=$3 work=$4
here=$(dirname "$0")
missing() {
    if [ "${CI:-}" = true ]; then echo "FAILED: $1 (required in CI)"; exit 1; fi
    echo "SKIP: $1"; exit 77
}
command -v node >/dev/null 2>&1 || missing "node is not installed"
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || missing "no Chromium at ${CHROMIUM:-/usr/bin/chromium} (Debian package chromium)"
[ -f "$modules/uplot/dist/uPlot.iife.min.js" ] && [ -d "$modules/playwright-core" ] ||
    missing "the npm packages of web/ are not installed in $modules (npm ci failed at build time?)"
rm -rf "$work" && mkdir -p "$work" || exit 1
for run in a b; do
    "$qm47sim" --scenario "$scenario" --out "$work/$run" --plots data --duration 3.2 --records csv,comtrade \
        >"$work/$run.log" 2>&1
    [ -f "$work/$run/report.html" ] || { echo "FAILED: no report.html in $work/$run:"; cat "$work/$run.log"; exit 1; }
done
"$qm47sim" compare "$work/a" "$work/b" --labels first,second --no-plots --window 2.7:3.1 --out "$work/cmp" \
    >"$work/cmp.log" 2>&1 || { echo "FAILED: compare:"; cat "$work/cmp.log"; exit 1; }
"$qm47sim" validate --replay "$work/a/run.cfg" --out "$work/val" >"$work/val.log" 2>&1 ||
    { echo "FAILED: validate:"; cat "$work/val.log"; exit 1; }
"$qm47sim" scan "$scenario" --points 8 --no-linearity --plots off -j 2 --out "$work/scan" >"$work/scan.log" 2>&1 ||
    { echo "FAILED: scan:"; cat "$work/scan.log"; exit 1; }
node "$here/test_waveform_view.mjs" "$modules" "$work/a/report.html" "$work/a/run.csv" || exit 1
node "$here/test_waveform_view.mjs" "$modules" "$work/val/report.html" "$work/val/validation_series.csv" || exit 1
node "$here/test_waveform_view.mjs" "$modules" "$work/scan/report.html" --load-only || exit 1
node "$here/test_waveform_view.mjs" "$modules" "$work/cmp/compare.html" "$work/a/run.csv" || exit 1
