#!/usr/bin/env bash
# The reference recordings must replay bit for bit whatever the CPU or C library:
#  1. the x86-64 build with glibc's FMA/AVX2 code paths switched off (GLIBC_TUNABLES);
#  2. the 32-bit x86 (SSE2) build, replay tool and library, run under qemu-i386.
# Expects the x86-64 build in $BUILD_DIR (default build, as ./dev.sh test leaves it); builds
# the 32-bit one with ./dev.sh build-i686 (in build-i686/). Installs qemu-user if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/on-error.sh

BUILD_DIR=${BUILD_DIR:-build}
RECORDINGS=tests/data/recordings
status=0

replay() { # label, replay command..., library (the recording comes on stdin)
    local label=$1 rec=$2
    shift 2
    local out
    if out=$(xz -dc "$RECORDINGS/$rec.qm47rec.xz" | "$@" 2>&1) && grep -q "all [0-9]* calls match" <<<"$out"; then
        echo "PASS $label $rec: $(grep -o "all [0-9]* calls match.*" <<<"$out")"
    else
        echo "FAIL $label $rec: $out"
        status=1
    fi
}

recordings=(startup_to_rated_power dip_to_half_voltage)

# 1. x86-64 without glibc's FMA/AVX code paths.
for rec in "${recordings[@]}"; do
    replay "x86-64 (glibc FMA/AVX off)" "$rec" \
        env GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2,-AVX "$BUILD_DIR/qm47replay" "$BUILD_DIR/QM47TRX_DLL.so"
done

# 2. i686 under qemu.
tools/install-packages.sh qemu-user
./dev.sh build-i686
sh tests/trig/check_imports.sh build-i686/QM47TRX_DLL.so || status=1
# No x87 instruction at all (every x87 mnemonic starts with 'f', no SSE one does; the
# library's functions return doubles through references, not in the x87 register).
x87=$(objdump -d --no-show-raw-insn build-i686/QM47TRX_DLL.so |
      awk '/^[0-9a-f]+ <.*>:$/ { fn = $2 } /^[[:space:]]+[0-9a-f]+:/ && $2 ~ /^f/ { print fn, $2 }' |
      sort | uniq -c || true)
if [ -n "$x87" ]; then
    echo "FAIL x87 instructions in build-i686/QM47TRX_DLL.so:"
    printf '%s\n' "$x87" | head -20
    status=1
else
    echo "PASS no x87 instruction in build-i686/QM47TRX_DLL.so"
fi
[ "$(od -An -tx1 -j4 -N1 build-i686/qm47replay | tr -d ' ')" = 01 ] \
    || { echo "FAIL build-i686/qm47replay is not a 32-bit program"; status=1; }
for rec in "${recordings[@]}"; do
    replay "i686 under qemu-i386" "$rec" qemu-i386 -L / build-i686/qm47replay build-i686/QM47TRX_DLL.so
done
exit $status
