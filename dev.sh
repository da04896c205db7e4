#!/usr/bin/env bash
# Build and run the project on a Debian machine.
#
#   ./dev.sh run [qm47sim options]   build qm47sim, run the default scenario (runs/default/;
#                                    plots are drawn in the background, --plots wait waits)
#   ./dev.sh campaign [options]      build qm47sim, run every scenario and sweep in scenarios/
#                                    (runs/campaign/report.html)
#   ./dev.sh grid-bench [options]    build qm47sim, run the shipped grid-code bench
#                                    (grid-codes/example_operator.toml) into runs/grid-bench/
#                                    and print its wall time and simulated seconds
#   ./dev.sh test                    build everything, run the whole test suite
#   ./dev.sh bench                   build everything, run the benchmarks (controller times, its
#                                    instructions per control step under callgrind, then qm47sim)
#   ./dev.sh build                   build only
#   ./dev.sh build-i686              32-bit x86 (SSE2) library, IEEE/Cigre model, replay tool in build-i686/
#   ./dev.sh build-arm64             the same for 64-bit ARM Linux in build-arm64/ (run under qemu-aarch64)
#   ./dev.sh build-armhf             the same for 32-bit ARM Linux (ARMv7, hard float) in build-armhf/
#   ./dev.sh fmu                     the FMI 2.0 co-simulation unit build/QM47TRX.fmu
#   ./dev.sh build-windows           Windows x64 and x86 DLLs and replay tools in build-win64/, build-win32/
#   ./dev.sh test-windows            Windows checks of CI: x64 tests under Wine, DLL checks (.ci/windows.sh)
#   ./dev.sh dist                    release packages for Linux x86-64, arm64 and armhf, Windows x64
#                                    and x86, and the FMU with its three platforms' binaries, in dist/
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
          libxml2-utils libmpfr-dev librapidxml-dev pybind11-dev python3-dev python3-numpy python3-pandas
          python3-xarray python3-tqdm python3-nbclient python3-ipykernel python3-pytest chromium poppler-utils)
command -v npm >/dev/null || PACKAGES+=(npm)  # the reports' plotting library (web/); a node that brings its own npm keeps it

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

# A Linux build for another CPU with Debian's cross compiler, run under qemu-user: the
# library, the IEEE/Cigre model and the replay tool, which need no package beyond these.
# (Not g++-multilib for 32-bit x86: Debian's gcc-multilib conflicts with every cross compiler.)
#   build_linux_cross TRIPLET FOLDER
build_linux_cross() {
    tools/install-packages.sh cmake make "g++-$1" qemu-user
    cmake -S . -B "$2" -DCMAKE_TOOLCHAIN_FILE="cmake/$1.cmake" \
          -DQM47_BUILD_TESTS=OFF -DQM47_BUILD_HOST=OFF -DQM47_BUILD_BENCHMARKS=OFF
    cmake --build "$2" -j "$JOBS" --target QM47TRX_DLL QM47TRX_IEEE_CIGRE qm47replay
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
    run)   build --target qm47sim; "$BUILD_DIR/qm47sim" --out runs/default "$@" ;;
    campaign) build --target qm47sim
           "$BUILD_DIR/qm47sim" campaign scenarios -j "$JOBS" --out runs/campaign "$@" ;;
    grid-bench) build --target qm47sim
           "$BUILD_DIR/qm47sim" grid-bench grid-codes/example_operator.toml -j "$JOBS" --out runs/grid-bench "$@" ;;
    test)  # The IEEE/Cigre layout test also compiles for 32-bit x86, with Debian's cross compiler
           # and its C library headers (gcc-multilib for cc -m32 would conflict with the ARM
           # cross compilers).
           if [ "$(dpkg --print-architecture 2>/dev/null || true)" = amd64 ]; then
               PACKAGES+=(gcc-i686-linux-gnu libc6-dev-i386-cross)
           fi
           build; ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure "$@" ;;
    bench) PACKAGES+=(valgrind); install_missing_packages
           # A build folder configured before valgrind was installed lacks the counting driver.
           [ ! -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" >/dev/null
           build; "$BUILD_DIR/bench/qm47_bench" "$@"
           bench/step_instructions.sh "$BUILD_DIR/bench/qm47_step_instructions"
           "$BUILD_DIR/bench/qm47sim_bench"; bash bench/plot_memory.sh
           "$BUILD_DIR/qm47sim" scan scenarios/startup_rated_power.toml --out "$BUILD_DIR/bench-min-scr" --grid 20,10,20,3 --min-scr --plots off -j "$JOBS"  # --min-scr at X/R 10 and 3
           PYTHONPATH="$(cd "$BUILD_DIR" && pwd)/python" /usr/bin/python3 bench/python_bench.py  # the qm47 package
           # Frequency scan: 99 points 1 Hz ... 2 kHz, dq frame, two injections per point, 1 s
           # windows, at the default scenario's operating point (wall times in its summary).
           "$BUILD_DIR/qm47sim" scan scenarios/startup_rated_power.toml --out "$BUILD_DIR/bench-scan" \
               --no-linearity --plots off -j "$JOBS"
           # RMS domain: simulated seconds per CPU second on the default scenario; then the
           # EMT-vs-RMS bench of the shipped profile with its identification on 2 cores.
           "$BUILD_DIR/qm47sim" rms --speed
           "$BUILD_DIR/qm47sim" rms-bench grid-codes/example_operator.toml -j 2 --no-plots --out "$BUILD_DIR/bench-rms" || true ;;
    build) build ;;
    build-i686)  build_linux_cross i686-linux-gnu build-i686 ;;
    build-arm64) build_linux_cross aarch64-linux-gnu build-arm64 ;;
    build-armhf) build_linux_cross arm-linux-gnueabihf build-armhf ;;
    fmu)
        install_missing_packages
        cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build "$BUILD_DIR" -j "$JOBS" --target fmu
        echo "$BUILD_DIR/QM47TRX.fmu" ;;
    build-windows) build_windows ;;
    test-windows) bash .ci/windows.sh ;;
    dist)
        PACKAGES+=(zip); build_windows
        build_linux_cross aarch64-linux-gnu build-arm64
        build_linux_cross arm-linux-gnueabihf build-armhf
        # The FMU with the Windows binaries beside the Linux one (for this run only).
        cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DQM47_FMU_EXTRA_BINARIES="win64=$PWD/build-win64/binaries/win64/QM47TRX.dll;win32=$PWD/build-win32/binaries/win32/QM47TRX.dll"
        cmake --build "$BUILD_DIR" -j "$JOBS" --target QM47TRX_DLL QM47TRX_IEEE_CIGRE qm47replay fmu
        tools/dist.sh "$BUILD_DIR"
        cmake -S . -B "$BUILD_DIR" -DQM47_FMU_EXTRA_BINARIES= >/dev/null ;;
    *) awk 'NR > 1 && !/^#/ {exit} NR > 1' "$0"; exit 2 ;;  # the header above
esac
