#!/usr/bin/env bash
# Campaign checks (after the build of .ci/run): a sweep run on the local cores, its
# report.html checked in headless Chromium (renders, no console error, the table holds what
# the summaries hold), then the same sweep through a single-node Slurm cluster started here
# and stopped at the end, whose report table must equal the local one.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/on-error.sh
BUILD_DIR=${BUILD_DIR:-build}

tools/install-packages.sh slurm-wlm munge chromium python3
cmake --build "$BUILD_DIR" --target qm47sim QM47TRX_DLL -j 2

WORK=$(mktemp -d /tmp/qm47-campaign-ci.XXXXXX)
export QM47_SLURM_DIR=$WORK/cluster
cleanup() { bash .ci/slurm-down.sh || true; }
trap cleanup EXIT
SWEEP=scenarios/sweep_dip_grid_strength.toml
QM47SIM=$BUILD_DIR/qm47sim

echo "== local campaign"
"$QM47SIM" campaign "$SWEEP" -j 2 --out "$WORK/local"
echo "== --resume keeps every case"
"$QM47SIM" campaign "$SWEEP" -j 2 --out "$WORK/local" --resume | tee "$WORK/resume.txt"
grep -q "(9 kept from an earlier run)" "$WORK/resume.txt"

# The five standard plots of every case (an event's zoomed views, event_N.png, come beside them).
plots=$(find "$WORK/local" \( -name grid.png -o -name power.png -o -name pll.png -o -name dc_link.png \
                              -o -name states.png \) | wc -l)
events=$(find "$WORK/local" -name 'event_*.png' | wc -l)
[ "$plots" -eq 45 ] || { echo "expected the 5 standard plots for each of the 9 cases, found $plots" >&2; exit 1; }
[ "$events" -ge 9 ] || { echo "expected an event view for each of the 9 cases, found $events" >&2; exit 1; }

echo "== report in headless Chromium"
/usr/bin/python3 host/tests/check_report.py "$WORK/local" --screenshot "$WORK/report.png"

echo "== a reduced grid bench (one case must fail: exit 1) and its report in headless Chromium"
rc=0; "$QM47SIM" grid-bench host/tests/data/grid_bench_reduced.toml -j 2 --out "$WORK/bench" || rc=$?
[ "$rc" -eq 1 ] || { echo "the reduced grid bench exited with $rc, expected 1 (its islanding case fails)" >&2; exit 1; }
/usr/bin/python3 host/tests/check_report.py "$WORK/bench" --screenshot "$WORK/bench.png"

echo "== the same sweep through Slurm"
eval "$(bash .ci/slurm-up.sh)"
"$QM47SIM" campaign "$SWEEP" -j 4 --out "$WORK/slurm" --slurm
read -r _ array_id < <(grep '^cases ' "$WORK/slurm/slurm/jobs.txt")
read -r _ report_id < <(grep '^report ' "$WORK/slurm/slurm/jobs.txt")
for _ in $(seq 1 1200); do
    [ -z "$(squeue -h -j "$array_id,$report_id" 2>/dev/null)" ] && break
    sleep 0.5
done
scontrol show job "$report_id" | grep -E "JobState|ExitCode" || true
if [ ! -f "$WORK/slurm/report.html" ]; then
    echo "no report from the Slurm run; logs:" >&2
    tail -n 30 "$WORK"/slurm/slurm/logs/* "$QM47_SLURM_DIR"/log/* >&2 || true
    exit 1
fi
/usr/bin/python3 host/tests/check_report.py "$WORK/slurm" --same-table-as "$WORK/local"
cleanup
trap - EXIT
rm -rf "$WORK"
echo "campaign checks passed"
