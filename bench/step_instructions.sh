#!/usr/bin/env bash
# Instructions per control step of the release library in each converter state (steady
# state, counted by callgrind inside StepQM47TRX), a host call that runs no step, and the
# input check alone.
#   bench/step_instructions.sh [path/to/qm47_step_instructions] [--lib path/to/QM47TRX_DLL.so]
set -euo pipefail
bin=${1:-build/bench/qm47_step_instructions}
[ $# -gt 0 ] && shift
[ -x "$bin" ] || { echo "step_instructions.sh: $bin not built (cmake --build build --target qm47_step_instructions)"; exit 1; }
command -v valgrind >/dev/null || { echo "step_instructions.sh: valgrind is not installed"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" --collect-atstart=no \
        --toggle-collect=StepQM47TRX --toggle-collect='qm47::inputsValid*' \
        "$bin" "$@" >"$out/cases" 2>"$out/log"; then
    echo "step_instructions.sh: the counting run failed:"; cat "$out/log"; exit 1
fi
# Each dump names its case ("desc: Trigger: Client Request: NAME") and its total.
for f in "$out"/cg.*.*; do
    awk '/^desc: Trigger: Client Request:/ {name = $5} /^(summary|totals):/ {ir = $2} END {print name, ir}' "$f"
done >"$out/counts"
printf '%-18s %12s\n' "case" "instr/call"
while read -r _ name calls; do
    ir=$(awk -v n="$name" '$1 == n {print $2}' "$out/counts")
    [ -n "$ir" ] || { echo "step_instructions.sh: no count for $name"; exit 1; }
    awk -v n="$name" -v ir="$ir" -v c="$calls" 'BEGIN { printf "%-18s %12.1f\n", n, ir / c }'
done < <(grep "^count " "$out/cases")
