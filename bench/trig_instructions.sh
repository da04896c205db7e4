#!/usr/bin/env bash
# Instructions per call of the library's sine/cosine pair and of the C library's sincos on
# [0, 2 pi], counted by callgrind (inclusive cost of the function itself, 100000 calls).
#   bench/trig_instructions.sh [path/to/qm47_trig_bench]
set -euo pipefail
bin=${1:-build/bench/qm47_trig_bench}
calls=100000
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() { # name, mode, function pattern [environment]
    env ${4:-} valgrind --tool=callgrind --callgrind-out-file="$out/run.cg" --toggle-collect="$3" \
        "$bin" --calls "$2" "$calls" >/dev/null 2>&1 || true
    local ir
    ir=$(awk '/^summary:/ {print $2}' "$out/run.cg")
    awk -v n="$1" -v ir="$ir" -v c="$calls" 'BEGIN { printf "%-40s %7.1f instructions per call\n", n, ir / c }'
}
count "qm47::sineCosine (correctly rounded)" pair 'qm47::sineCosine*'
count "C library sincos (its choice for this CPU)" libc '*sincos*'
count "C library sincos (FMA/AVX paths off)" libc '*sincos*' GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2,-AVX
