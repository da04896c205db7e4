#!/bin/sh
# Compiles layout_check.c for every target ABI whose C compiler is installed: the host's,
# the Linux cross builds' (32-bit x86, 64-bit ARM, 32-bit ARM hard float), and Windows x64
# and x86 (MinGW-w64). Fails if any available compiler finds a layout difference; says which
# ABIs it could not check. Without any 32-bit compiler it exits 77 (skipped), or fails where
# CI=true (./dev.sh test installs the 32-bit x86 one on x86-64 machines).
#   check_layout_abis.sh HOST_CC INCLUDE_DIR
set -u
cc=$1 include=$2
here=$(dirname "$0")
tmp=$(mktemp -d) || { echo "check_layout_abis: cannot make a temporary folder" >&2; exit 1; }
trap 'rm -rf "$tmp"' EXIT
status=0 checked32=0
for target in "$cc" "i686-linux-gnu-gcc" "aarch64-linux-gnu-gcc" "arm-linux-gnueabihf-gcc" \
              "x86_64-w64-mingw32-gcc" "i686-w64-mingw32-gcc"; do
    # A compiler that cannot build a file with the C library headers the interface uses is
    # not available here.
    printf '#include <stddef.h>\n#include <stdint.h>\nint x;\n' > "$tmp/probe.c"
    if ! $target -c "$tmp/probe.c" -o "$tmp/probe.o" 2>/dev/null; then
        echo "not checked (no compiler): $target"
        continue
    fi
    if $target -std=c11 -c -I"$include" "$here/layout_check.c" -o "$tmp/layout.o"; then
        echo "same layout: $target"
        case $target in i686-*|arm-*) checked32=1 ;; esac
    else
        echo "LAYOUT DIFFERS: $target"
        status=1
    fi
done
if [ "$checked32" -eq 0 ] && [ "$status" -eq 0 ]; then
    echo "no 32-bit compiler (gcc-i686-linux-gnu, gcc-arm-linux-gnueabihf or MinGW-w64 i686, with its C library" \
         "headers) to check the 32-bit layouts"
    if [ "${CI:-}" = true ]; then echo "CI=true: the 32-bit check is required"; exit 1; fi
    exit 77
fi
exit $status
