#!/usr/bin/env bash
# Installs those of the given Debian packages that are not installed yet (as root, or
# through sudo); an outdated package list is refreshed once if the first try fails.
#   tools/install-packages.sh PACKAGE...
set -euo pipefail
[ $# -gt 0 ] || exit 0
# dpkg-query exits 1 when some package has never been known to dpkg; its output is still right.
installed=$'\n'$( { dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null || true; } |
                  awk '$2 == "installed" {print $1}')$'\n'
missing=()
for p in "$@"; do
    [[ $installed == *$'\n'"$p"$'\n'* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing Debian packages: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
    || { "${sudo[@]}" apt-get update && "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y --no-install-recommends "${missing[@]}"; }
