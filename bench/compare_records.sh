#!/usr/bin/env bash
# Runs the default scenario and every shipped scenario with two builds of qm47sim and
# compares what they write (both records, whatever a build's default): run.csv and run.dat
# byte for byte, run.cfg but for the run's own date and time, summary.json without its
# run-dependent entries (library path, wall times).
#
#   bench/compare_records.sh BEFORE_DIR AFTER_DIR [OUT_DIR]
#
# BEFORE_DIR and AFTER_DIR each hold a qm47sim and its QM47TRX_DLL.so. Exit code 0 when
# every file matches, 1 otherwise (the differing files are named).
set -euo pipefail
before=$1 after=$2 out=${3:-$(mktemp -d)}
root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t cases < <(printf '%s\n' default; ls "$root"/scenarios/*.toml)
run() {  # build folder, case, output folder
    local args=(--no-plots --records csv,comtrade --lib "$1/QM47TRX_DLL.so" --out "$3")  # both records
    [[ $2 == default ]] || args+=(--scenario "$2")
    "$1/qm47sim" "${args[@]}" >/dev/null 2>&1 || [[ $? == 1 ]]  # 1: an expectation failed
}
status=0
for c in "${cases[@]}"; do
    name=$(basename "$c" .toml)
    run "$before" "$c" "$out/before/$name"
    run "$after" "$c" "$out/after/$name"
    for f in run.csv run.dat; do
        [[ -e $out/before/$name/$f || -e $out/after/$name/$f ]] || continue
        cmp -s "$out/before/$name/$f" "$out/after/$name/$f" || { echo "differs: $name/$f"; status=1; }
    done
    if [[ -e $out/before/$name/run.cfg || -e $out/after/$name/run.cfg ]]; then
        # The first sample's and the trigger's date and time are those of the run itself.
        cmp -s <(grep -Ev '^[0-9]{2}/[0-9]{2}/[0-9]{4},' "$out/before/$name/run.cfg") \
               <(grep -Ev '^[0-9]{2}/[0-9]{2}/[0-9]{4},' "$out/after/$name/run.cfg") ||
            { echo "differs: $name/run.cfg"; status=1; }
    fi
    python3 - "$out/before/$name/summary.json" "$out/after/$name/summary.json" <<'PY' || { echo "differs: $name/summary.json"; status=1; }
import json, sys
def load(p):
    d = json.load(open(p))
    for k in ("library", "wall_s", "simulated_s_per_wall_s"):
        d.pop(k, None)
    return d
sys.exit(0 if load(sys.argv[1]) == load(sys.argv[2]) else 1)
PY
done
[[ $status == 0 ]] && echo "${#cases[@]} runs: every run.csv, run.cfg, run.dat and summary.json the same"
exit $status
