#!/usr/bin/env bash
# Build and run the project on a Debian machine.
#
#   ./dev.sh run [qm47sim options]   build everything, run the default scenario (runs/default/)
#   ./dev.sh test                    build everything, run the whole test suite
#   ./dev.sh bench                   build everything, run the benchmarks (controller, then qm47sim)
#   ./dev.sh build                   build only
#   ./dev.sh build-i686              32-bit x86 (SSE2) library and replay tool in build-i686/
#   ./dev.sh fmu                     the FMI 2.0 co-simulation unit build/QM47TRX.fmu
#
# Missing Debian packages are installed with apt-get (as root, or through sudo).
# BUILD_DIR (default: build) and JOBS (default: number of cores) can be set.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
PACKAGES=(cmake g++ make pkg-config xz-utils liblzma-dev libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev python3 python3-matplotlib
          libxml2-utils libxml2-dev zlib1g-dev libminizip-dev libsundials-dev)

install_missing_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
        || { "${sudo[@]}" apt-get update && "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
             apt-get install -y --no-install-recommends "${missing[@]}"; }
}

build() {
    install_missing_packages
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD_DIR" -j "$JOBS"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
    run)   build; "$BUILD_DIR/qm47sim" --out runs/default "$@" ;;
    test)  build; ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure "$@" ;;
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
    *) sed -n '2,12p' "$0"; exit 2 ;;
esac
