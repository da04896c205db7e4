#!/usr/bin/env bash
# Installs those of the given Debian packages that are not installed yet (as root, or
# through sudo). When apt cannot find a package (or fetch it) with the package lists it has,
# the lists are refreshed once and the installation tried again. Waits up to 10 minutes for
# another installation's dpkg lock. On any failure it says what it tried and why it failed.
#   tools/install-packages.sh PACKAGE...
set -uo pipefail
[ $# -gt 0 ] || exit 0

fail() {  # message...
    printf 'install-packages: %s\n' "$@" >&2
    exit 1
}
if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    fail "dpkg-query or apt-get not found: the packages ($*) are installed with Debian's apt."
fi

# dpkg-query exits 1 when some package has never been known to dpkg; its output is still right.
installed=$'\n'$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null |
                 awk '$2 == "installed" {print $1}')$'\n'
missing=()
for p in "$@"; do
    [[ $installed == *$'\n'"$p"$'\n'* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null \
        || fail "these Debian packages are missing: ${missing[*]}" \
                "installing them needs root: run this as root, or install sudo, or install them by hand."
    sudo=(sudo)
fi

log=$(mktemp "${TMPDIR:-/tmp}/install-packages.XXXXXX") || fail "cannot create a temporary file"
trap 'rm -f "$log"' EXIT

apt() {  # apt-get arguments...: runs apt-get, its output shown and kept in $log
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 | tee "$log"
}
failed() {  # what was tried
    fail "$1 failed; apt said:" "$(grep -E '^(E|Err):' "$log" || tail -n 5 "$log")"
}
install=(install -y --no-install-recommends "${missing[@]}")

echo "Installing Debian packages: ${missing[*]}"
apt "${install[@]}" && exit 0
# Unknown packages or vanished files: the package lists are missing or outdated.
grep -qE 'Unable to locate package|has no installation candidate|Failed to fetch' "$log" \
    || failed "apt-get ${install[*]}"
echo "Refreshing the package lists (apt-get update), then trying again"
apt update || failed "apt-get update"
apt "${install[@]}" || failed "apt-get ${install[*]} (after apt-get update)"
