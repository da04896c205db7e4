#!/usr/bin/env bash
# The reference recordings must replay bit for bit whatever the CPU or C library:
#  1. the x86-64 build with glibc's FMA/AVX2 code paths switched off (GLIBC_TUNABLES), and
#     on a processor without AVX (qemu-x86_64 -cpu Nehalem), where the library runs the
#     baseline copies of its control step instead of the AVX ones;
#  2. the 32-bit x86 (SSE2), 64-bit ARM and 32-bit ARM (ARMv7, hard float) builds, replay
#     tool and library, run under qemu user mode (qemu-i386, qemu-aarch64, qemu-arm).
# Expects the x86-64 build in $BUILD_DIR (default build, as ./dev.sh test leaves it); builds
# the others with ./dev.sh build-i686, build-arm64 and build-armhf (in build-i686/ and so on).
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

# 1. x86-64 without glibc's FMA/AVX code paths, and on a processor without AVX.
tools/install-packages.sh qemu-user
for rec in "${recordings[@]}"; do
    replay "x86-64 (glibc FMA/AVX off)" "$rec" \
        env GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2,-AVX "$BUILD_DIR/qm47replay" "$BUILD_DIR/QM47TRX_DLL.so"
    replay "x86-64 without AVX (baseline copies) under qemu-x86_64" "$rec" \
        qemu-x86_64 -cpu Nehalem "$BUILD_DIR/qm47replay" "$BUILD_DIR/QM47TRX_DLL.so"
done

# 2. Linux builds for other CPUs, each with Debian's cross compiler (./dev.sh build-<cpu>),
#    replayed under qemu user mode with the target's C library from the cross packages.
#    Checked besides: no sine or cosine imported from the C library, exactly the entry points
#    of the linker version scripts exported, no instruction of the forbidden kind (x87 on
#    32-bit x86; fused multiply-add on ARM, which rounds once where the source rounds twice).
#    ARMv7 code keeps VFP vmla/vmls: those round the product before the addition.
#    (Each ./dev.sh build-<cpu> installs its cross compiler and qemu-user.)

# ELF class (01: 32-bit, 02: 64-bit) of a program, as its fifth byte says.
elf_class() { od -An -tx1 -j4 -N1 "$1" | tr -d ' '; }

check_exports() { # library, linker version script
    local expected found
    expected=$(sed -n '/global:/,/local:/s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' "$2" | sort | xargs)
    found=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | xargs)
    if [ -n "$expected" ] && [ "$found" = "$expected" ]; then
        echo "PASS $1 exports exactly: $found"
    else
        echo "FAIL $1 exports [$found], not [$expected] of $2"
        status=1
    fi
}

check_instructions() { # library, objdump, mnemonic regex, what it finds
    local found
    found=$("$2" -d --no-show-raw-insn "$1" |
            awk -v re="$3" '/^[0-9a-f]+ <.*>:$/ { fn = $2 } /^[[:space:]]+[0-9a-f]+:/ && $2 ~ re { print fn, $2 }' |
            sort | uniq -c || true)
    if [ -n "$found" ]; then
        echo "FAIL $4 instructions in $1:"
        printf '%s\n' "$found" | head -20
        status=1
    else
        echo "PASS no $4 instruction in $1"
    fi
}

# folder (also the ./dev.sh command that builds it), target triplet, qemu, ELF class of the
# replay tool, forbidden mnemonics (regex) and their name.
# Every x87 mnemonic starts with 'f', no SSE one does (the library returns doubles through
# references, not in the x87 register).
# The AVX copies of the x86-64 step must not fuse a multiply and an add either.
for lib in "$BUILD_DIR/QM47TRX_DLL.so" "$BUILD_DIR/QM47TRX_IEEE_CIGRE.so"; do
    check_instructions "$lib" objdump '^vf(n?m(add|sub)|maddsub|msubadd)' fused-multiply-add
done

targets=(
    "build-i686  i686-linux-gnu      qemu-i386    01 ^f                        x87"
    "build-arm64 aarch64-linux-gnu   qemu-aarch64 02 ^(fn?m(add|sub)|fml[as])$ fused-multiply-add"
    "build-armhf arm-linux-gnueabihf qemu-arm     01 ^vfn?m[as]                fused-multiply-add"
)
for target in "${targets[@]}"; do
    read -r dir triplet qemu class forbidden what <<<"$target"
    ./dev.sh "$dir"
    for lib in "$dir/QM47TRX_DLL.so" "$dir/QM47TRX_IEEE_CIGRE.so"; do
        sh tests/trig/check_imports.sh "$lib" || status=1
        check_instructions "$lib" "$triplet-objdump" "$forbidden" "$what"
    done
    check_exports "$dir/QM47TRX_DLL.so" src/interface/exports.map
    check_exports "$dir/QM47TRX_IEEE_CIGRE.so" adapters/ieee_cigre/exports.map
    [ "$(elf_class "$dir/qm47replay")" = "$class" ] \
        || { echo "FAIL $dir/qm47replay is not of ELF class $class"; status=1; }
    for rec in "${recordings[@]}"; do
        replay "${dir#build-} under $qemu" "$rec" "$qemu" -L "/usr/$triplet" "$dir/qm47replay" "$dir/QM47TRX_DLL.so"
    done
done
exit $status
