#!/usr/bin/env bash
# Build and run the project on a Debian machine.
#
#   ./dev.sh run [qm47sim options]   build qm47sim, run the default scenario (runs/default/;
#                                    plots are drawn in the background, --plots wait waits)
#   ./dev.sh campaign [options]      build qm47sim, run every scenario and sweep in scenarios/
#                                    (runs/campaign/report.html)
#   ./dev.sh test                    build everything, run the whole test suite
#   ./dev.sh bench                   build everything, run the benchmarks (controller, then qm47sim)
#   ./dev.sh build                   build only
#   ./dev.sh build-i686              32-bit x86 (SSE2) library and replay tool in build-i686/
#   ./dev.sh fmu                     the FMI 2.0 co-simulation unit build/QM47TRX.fmu
#   ./dev.sh build-windows           Windows x64 and x86 DLLs and replay tools in build-win64/, build-win32/
#   ./dev.sh test-windows            Windows checks of CI: x64 tests under Wine, DLL checks (.ci/windows.sh)
#   ./dev.sh dist                    release packages for Linux x86-64, Windows x64 and x86, and the
#                                    FMU with all three platforms' binaries, in dist/
#
# Missing Debian packages are installed with apt-get (as root, or through sudo).
# BUILD_DIR (default: build) and JOBS (default: number of cores) can be set.
# A failing step stops the script with the command, its line and its exit status.
set -euo pipefail
cd "$(dirname "$0")"
. tools/on-error.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
PACKAGES=(cmake ninja-build g++ make pkg-config xz-utils liblzma-dev libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev python3 python3-matplotlib
          libxml2-utils libmpfr-dev)
# The FMU tests' importer, built from its source beside the checkout (only if it is there).
if [ -d ../shared/interop/fmusim ]; then PACKAGES+=(libxml2-dev zlib1g-dev libminizip-dev libsundials-dev); fi

install_missing_packages() { tools/install-packages.sh "${PACKAGES[@]}"; }

build() {  # [--target T ...]
    install_missing_packages
    # Once configured, the build step itself reconfigures when a CMakeLists.txt changed.
    # Ninja for new build folders: its up-to-date check costs milliseconds, which is most
    # of what `./dev.sh run` spends besides the run itself.
    [ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD_DIR" -j "$JOBS" "$@"
}

# Both Windows DLLs (MinGW-w64 cross builds), each checked: exports, imports, version, no x87.
build_windows() {
    PACKAGES+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64)
    install_missing_packages
    local arch
    for arch in x86_64:win64 i686:win32; do
        cmake -S . -B "build-${arch#*:}" -DCMAKE_TOOLCHAIN_FILE="cmake/${arch%%:*}-w64-mingw32.cmake" \
              -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM47_BUILD_TESTS=OFF -DQM47_BUILD_HOST=OFF -DQM47_BUILD_BENCHMARKS=OFF
        cmake --build "build-${arch#*:}" -j "$JOBS"
        cmake --build "build-${arch#*:}" --target check_windows_dlls
    done
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
    run)   build --target qm47sim; "$BUILD_DIR/qm47sim" --out runs/default "$@" ;;
    campaign) build --target qm47sim
           "$BUILD_DIR/qm47sim" campaign scenarios -j "$JOBS" --out runs/campaign "$@" ;;
    test)  # The IEEE/Cigre layout test also compiles for 32-bit x86 (cc -m32) where it can.
           if [ "$(dpkg --print-architecture 2>/dev/null || true)" = amd64 ]; then PACKAGES+=(gcc-multilib); fi
           build; ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure "$@" ;;
    bench) build; "$BUILD_DIR/bench/qm47_bench" "$@"; "$BUILD_DIR/bench/qm47sim_bench" ;;
    build) build ;;
    build-i686)
        PACKAGES+=(g++-multilib); install_missing_packages
        cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake \
              -DQM47_BUILD_TESTS=OFF -DQM47_BUILD_HOST=OFF -DQM47_BUILD_BENCHMARKS=OFF
        cmake --build build-i686 -j "$JOBS" ;;
    fmu)
        install_missing_packages
        cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build "$BUILD_DIR" -j "$JOBS" --target fmu
        echo "$BUILD_DIR/QM47TRX.fmu" ;;
    build-windows) build_windows ;;
    test-windows) bash .ci/windows.sh ;;
    dist)
        PACKAGES+=(zip); build_windows
        # The FMU with the Windows binaries beside the Linux one (for this run only).
        cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DQM47_FMU_EXTRA_BINARIES="win64=$PWD/build-win64/binaries/win64/QM47TRX.dll;win32=$PWD/build-win32/binaries/win32/QM47TRX.dll"
        cmake --build "$BUILD_DIR" -j "$JOBS" --target QM47TRX_DLL QM47TRX_IEEE_CIGRE qm47replay fmu
        tools/dist.sh "$BUILD_DIR"
        cmake -S . -B "$BUILD_DIR" -DQM47_FMU_EXTRA_BINARIES= >/dev/null ;;
    *) sed -n '2,16p' "$0"; exit 2 ;;
esac
