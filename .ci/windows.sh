#!/usr/bin/env bash
# CI, Windows part: cross-builds the x64 and x86 DLLs with MinGW-w64 and checks them:
# QM47TRX_DLL.dll, the IEEE/Cigre model QM47TRX_IEEE_CIGRE.dll and the FMU's binary
# QM47TRX.dll (binaries/win64, binaries/win32).
#   x64: built with its tests and run under Wine (/usr/lib/wine/wine64) in a prefix of
#        its own in build-win64/: the ABI and white-box tests, both reference recordings
#        through qm47replay.exe, the IEEE/Cigre model's tests (through its entry points
#        and run by our own program harness, built with the real <windows.h>: both
#        recordings, states, instances side by side, the fingerprint run), the FMU
#        binary's tests against the native DLL and our own FMI importer on the unit laid
#        out as unpacked (both recordings at 50, 150 and 600 us, states, also handed from
#        one process to another), and the DLL checks (exports, imports, version, no x87)
#        of all three DLLs.
#   x86: this machine's kernel runs no 32-bit programs, so only the DLL checks; the same
#        sources run as 32-bit x86 code in the i686 Linux build under qemu-i386.
# Then, given the Linux build folder ($BUILD_DIR, default build), QM47TRX.fmu is packed with
# the binaries of all three platforms.
# Builds only what the checks need; nothing is cached across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/on-error.sh
start=$(date +%s)
JOBS=${JOBS:-$(nproc)}

PACKAGES=(cmake make xz-utils googletest g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
          binutils-mingw-w64 wine wine64 librapidxml-dev)
tools/install-packages.sh "${PACKAGES[@]}"

common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM47_BUILD_HOST=OFF -DQM47_BUILD_BENCHMARKS=OFF)

# x86: the DLLs and the replay tool, then the DLL checks.
cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake "${common[@]}" -DQM47_BUILD_TESTS=OFF
cmake --build build-win32 -j "$JOBS" --target QM47TRX_DLL QM47TRX_IEEE_CIGRE QM47TRX qm47replay
cmake --build build-win32 --target check_windows_dlls

# x64: the DLLs, the replay tool and the test programs.
cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake "${common[@]}" -DQM47_BUILD_TESTS=ON
cmake --build build-win64 -j "$JOBS" --target QM47TRX_DLL QM47TRX_IEEE_CIGRE QM47TRX qm47replay \
    qm47_abi_tests qm47_whitebox_tests qm47_ieee_cigre_tests qm47_cigre_fingerprint qm47_fmi2_tests \
    qm47_fmi2_import_tests qm47_fmi2_import qm47_fmi2_describe

# The Wine prefix of the x64 tests (the path CMake gave the test commands): a persistent
# server for the many short test processes, and Wine's background processes started here
# (detached from CTest's output pipes, which they would otherwise hold open). Stopped
# whatever happens.
export WINEPREFIX=$PWD/build-win64/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
stop_wine() { "$WINESERVER" -k 2>/dev/null || true; }
trap stop_wine EXIT
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p
/usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1

ctest --test-dir build-win64 -j "$JOBS" --output-on-failure --timeout 300

# The FMU with the linux64, win64 and win32 binaries, packed by the Linux build that
# ./dev.sh test leaves (CI runs it first); the build's own setting is restored afterwards.
linux_build=${BUILD_DIR:-build}
if [ -f "$linux_build/CMakeCache.txt" ]; then
    cmake -S . -B "$linux_build" >/dev/null \
          -DQM47_FMU_EXTRA_BINARIES="win64=$PWD/build-win64/binaries/win64/QM47TRX.dll;win32=$PWD/build-win32/binaries/win32/QM47TRX.dll"
    cmake --build "$linux_build" -j "$JOBS" --target fmu
    fmu_ok=1
    # (The listing is read whole: grep -q ending a pipe early breaks the lister's output.)
    listing=$(python3 -m zipfile -l "$linux_build/QM47TRX.fmu")
    for binary in linux64/QM47TRX.so win64/QM47TRX.dll win32/QM47TRX.dll; do
        grep -q "^binaries/$binary " <<<"$listing" \
            || { echo "FAIL $linux_build/QM47TRX.fmu has no binaries/$binary" >&2; fmu_ok=0; }
    done
    # (Restoring the setting removes this archive; the folder's next build packs its own.)
    cmake -S . -B "$linux_build" -DQM47_FMU_EXTRA_BINARIES= >/dev/null
    [ "$fmu_ok" -eq 1 ] || exit 1
    echo "PASS QM47TRX.fmu carries binaries/linux64, win64 and win32"
else
    echo "No Linux build in $linux_build: the FMU with all three binaries is left to ./dev.sh dist"
fi

echo "Windows checks passed in $(( $(date +%s) - start )) s"
