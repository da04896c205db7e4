#!/usr/bin/env bash
# Release packages from finished builds (./dev.sh dist builds them first):
#   dist/QM47TRX_DLL-<version>-linux-x86_64.tar.gz, -linux-arm64.tar.gz, -linux-armhf.tar.gz,
#   -windows-x64.zip, -windows-x86.zip
# Each holds, in a folder of the same name: what the build installs in its "dist"
# component (the library, the IEEE/Cigre model library, the public headers, the replay
# tool), the README for hosts, docs/ieee-cigre.md, any extra files listed below, and
# SHA256SUMS over all of it. Beside them, dist/QM47TRX.fmu: the FMI 2.0 unit of the Linux
# build folder, which must carry the linux64, win64 and win32 binaries (./dev.sh dist
# builds it so; FMI 2.0 names no platform folder for ARM, so the unit has no ARM binary).
# dist/SHA256SUMS lists the archives and the FMU. Timestamps come from the last commit, so
# a rebuild gives the same archives.
#
# To ship more:
#   - a library or tool built by CMake: give it an install(... COMPONENT dist) rule next
#     to its target; every package built from that folder then carries it;
#   - a file made otherwise (e.g. an FMU put together from several builds): add
#     "source-path[:name-in-package]" to EXTRA_FILES of the packages that carry it.
#
#   tools/dist.sh [linux-build-folder]        (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

# platform, build folder, archive format
PACKAGES=(
    "linux-x86_64 ${1:-build} tar.gz"
    "linux-arm64 build-arm64 tar.gz"
    "linux-armhf build-armhf tar.gz"
    "windows-x64 build-win64 zip"
    "windows-x86 build-win32 zip"
)
COMMON_FILES=("docs/hosts-readme.md:README.md" "docs/ieee-cigre.md")
declare -A EXTRA_FILES=(
    [linux-x86_64]=""
    [linux-arm64]=""
    [linux-armhf]=""
    [windows-x64]=""
    [windows-x86]=""
)

epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH=$epoch   # also the time stamp strip writes into Windows binaries
out=$PWD/dist
rm -rf "$out"
mkdir -p "$out/stage"

version_of() {
    sed -n 's/^#define QM47TRX_VERSION_STRING "\(.*\)"$/\1/p' "$1/include/qm47trx/qm47trx_version.h"
}

version=
for entry in "${PACKAGES[@]}"; do
    read -r platform dir format <<<"$entry"
    [ -f "$dir/include/qm47trx/qm47trx_version.h" ] || { echo "dist: $dir is not a configured build" >&2; exit 1; }
    v=$(version_of "$dir")
    [ -z "$version" ] || [ "$v" = "$version" ] || { echo "dist: $dir has version $v, not $version" >&2; exit 1; }
    version=$v

    name=QM47TRX_DLL-$version-$platform
    stage=$out/stage/$name
    cmake --install "$dir" --component dist --prefix "$stage" --strip >/dev/null
    for item in ${COMMON_FILES[@]+"${COMMON_FILES[@]}"} ${EXTRA_FILES[$platform]}; do
        src=${item%%:*}
        dst=${item#*:}
        [ "$dst" != "$item" ] || dst=$(basename "$src")
        mkdir -p "$(dirname "$stage/$dst")"
        cp "$src" "$stage/$dst"
    done
    (cd "$stage" && find . -type f ! -name SHA256SUMS | LC_ALL=C sort | sed 's|^\./||' \
        | xargs sha256sum > SHA256SUMS)
    find "$stage" -exec touch -h -d "@$epoch" {} +

    case $format in
        tar.gz)
            tar -C "$out/stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
                -cf - "$name" | gzip -9n > "$out/$name.tar.gz" ;;
        zip)
            (cd "$out/stage" && find "$name" | LC_ALL=C sort | TZ=UTC zip -q -X -9 "$out/$name.zip" -@) ;;
    esac
    echo "dist/$name.$format"
done
rm -rf "$out/stage"

# The FMU, with the binaries of all three platforms.
fmu=${1:-build}/QM47TRX.fmu
[ -f "$fmu" ] || { echo "dist: $fmu not built" >&2; exit 1; }
# (grep reads the whole listing: with -q it may stop first and break the lister's pipe.)
for platform in linux64 win64 win32; do
    case $platform in linux64) ext=so ;; *) ext=dll ;; esac
    python3 -m zipfile -l "$fmu" | grep "^binaries/$platform/QM47TRX\.$ext " >/dev/null \
        || { echo "dist: $fmu has no binaries/$platform/QM47TRX.$ext" >&2; exit 1; }
done
cp "$fmu" "$out/QM47TRX.fmu"
touch -d "@$epoch" "$out/QM47TRX.fmu"
echo "dist/QM47TRX.fmu"

(cd "$out" && sha256sum -- *.tar.gz *.zip QM47TRX.fmu > SHA256SUMS)
