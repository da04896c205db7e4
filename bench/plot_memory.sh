#!/usr/bin/env bash
# Memory of the plotting script on the longest run qm47sim accepts (3600 s): a benchmark
# figure (maximum resident set size and wall time), not a test. Needs the build of
# `./dev.sh bench`; uses about 1.3 GB of temporary disk space.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
tools/install-packages.sh time python3-matplotlib python3-numpy
WORK=$(mktemp -d /tmp/qm47-plot-memory.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cat > "$WORK/long.toml" <<'TOML'
name = "long"
duration_s = 3600
[output]
csv_decimation = 20000
comtrade_decimation = 20000
TOML
echo "== plot memory: a 3600 s run (the plot data: 1 kHz)"
"$BUILD_DIR/qm47sim" -s "$WORK/long.toml" --out "$WORK/run" --plots data > "$WORK/run.log" 2>&1 ||
    { cat "$WORK/run.log" >&2; echo "the 3600 s run failed" >&2; exit 1; }
ls -l "$WORK/run/plot_data.csv"
/usr/bin/time -f "plot_run.py: %M kB maximum resident set size, %e s" \
    /usr/bin/python3 tools/plot_run.py "$WORK/run/plot_data.csv" "$WORK/run" long
