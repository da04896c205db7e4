#!/usr/bin/env bash
# Instructions per call of the library's sine/cosine pair and of the C library's sincos on
# [0, 2 pi], counted by callgrind (inclusive cost of the function itself, 100000 calls).
#   bench/trig_instructions.sh [path/to/qm47_trig_bench]
set -euo pipefail
bin=${1:-build/bench/qm47_trig_bench}
calls=100000
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() { # name, mode, function pattern
    valgrind --tool=callgrind --callgrind-out-file="$out/$2.cg" --toggle-collect="$3" \
        "$bin" --calls "$2" "$calls" >/dev/null 2>&1 || true
    local ir
    ir=$(awk '/^summary:/ {print $2}' "$out/$2.cg")
    awk -v n="$1" -v ir="$ir" -v c="$calls" 'BEGIN { printf "%-40s %7.1f instructions per call\n", n, ir / c }'
}
count "qm47::sineCosine (correctly rounded)" pair 'qm47::sineCosine*'
count "C library sincos" libc '*sincos*'
