#!/usr/bin/env bash
# CI: the README's two commands on a Debian 12 machine that has nothing installed yet.
# Bootstraps a minimal tree (mmdebstrap --variant=minbase bookworm) from the Debian sources
# this machine uses, clones the commit under test into it (nothing beside the clone, so no
# schema in ../shared), and runs as root in the tree, in a clean environment
# (no CI variable), exactly `./dev.sh run` and `./dev.sh test`. Fails when either fails, or
# when runs/default/ lacks the records and summary, or the five plots 60 s after the run.
# Prints each command's wall time. Needs root (mmdebstrap, chroot, mounts); installs
# mmdebstrap if missing. Everything is unmounted and removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/on-error.sh

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: needs root (mmdebstrap, chroot, mounts)" >&2; exit 1; }
tools/install-packages.sh mmdebstrap git
commit=$(git rev-parse HEAD)

# The Debian sources of this machine (one-line .list and deb822 .sources files).
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ] && grep -qE '^[^#]*https?://[^ ]*debian\.org' "$f"; then sources+=("$f"); fi
done
[ ${#sources[@]} -gt 0 ] || { echo "fresh-debian: no Debian sources found in /etc/apt" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/qm47-fresh-debian.XXXXXX)
ROOT=$WORK/root
CLONE=/root/qm47trx   # inside the tree

cleanup() {
    local status=$? p pids=() m
    # Processes still running in the tree (such as a plot drawer) end before the unmounting.
    for p in /proc/[0-9]*; do
        if [ "$(readlink "$p/root" 2>/dev/null)" = "$ROOT" ]; then pids+=("${p#/proc/}"); fi
    done
    if [ ${#pids[@]} -gt 0 ]; then kill "${pids[@]}" 2>/dev/null || true; sleep 1; fi
    for m in dev sys proc; do
        if mountpoint -q "$ROOT/$m"; then umount -R "$ROOT/$m" || umount -R -l "$ROOT/$m" || true; fi
    done
    if findmnt -rn -o TARGET | grep -q "^$ROOT/"; then
        echo "fresh-debian: $WORK left in place: something is still mounted in it" >&2
    else
        rm -rf --one-file-system "$WORK"
    fi
    exit "$status"
}
trap cleanup EXIT

start=$SECONDS
elapsed() { local s=$((SECONDS - $1)); echo "$((s / 60)) min $((s % 60)) s"; }
# CPU seconds (user + system) of all finished child processes so far, into cpu_now (`times`
# in this shell, not a subshell); beside the wall time it shows the share of a busy machine.
children_cpu() {
    times > "$WORK/times"
    cpu_now=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
                             printf "%d", t }' "$WORK/times")
}

# The configured sources may be a frozen snapshot whose Release files are past their date.
echo "== mmdebstrap --variant=minbase bookworm (sources: ${sources[*]})"
mmdebstrap --quiet --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' \
    bookworm "$ROOT" "${sources[@]}"
[ -s "$ROOT/etc/resolv.conf" ] || cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
git clone --quiet --no-hardlinks --no-checkout . "$ROOT$CLONE"
git -C "$ROOT$CLONE" checkout --quiet --detach "$commit"
timings=("bootstrap and clone: $(elapsed "$start")")

mount -t proc proc "$ROOT/proc"
mount -t sysfs sysfs "$ROOT/sys"
mount --rbind /dev "$ROOT/dev"
mount --make-rslave "$ROOT/dev"

# Where this machine reaches the npm registry through a network that signs traffic with a
# certificate of its own (NODE_EXTRA_CA_CERTS), the tree's npm is given that certificate too,
# as it is given this machine's Debian sources above; nothing else of this machine goes in.
extra_env=()
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$NODE_EXTRA_CA_CERTS" ]; then
    cp "$NODE_EXTRA_CA_CERTS" "$ROOT/etc/qm47-network-ca.crt"
    extra_env=(NODE_EXTRA_CA_CERTS=/etc/qm47-network-ca.crt)
fi

problems=()
in_tree() {  # command: run in the clone as root, with a new user's environment; timed
    local t=$SECONDS cpu_now cpu
    children_cpu; cpu=$cpu_now
    echo "== $1 (in a fresh Debian 12 tree, commit $commit)"
    if chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
           PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${extra_env[@]}" \
           bash -c "cd $CLONE && $1"; then
        children_cpu
        timings+=("$1: $(elapsed "$t"), $((cpu_now - cpu)) s of CPU time")
    else
        local status=$?
        timings+=("$1: $(elapsed "$t") (FAILED, exit status $status)")
        problems+=("$1 failed with exit status $status")
    fi
}

in_tree "./dev.sh run"
out=$ROOT$CLONE/runs/default
for f in run.cfg run.dat summary.json; do  # the default record: binary COMTRADE
    [ -s "$out/$f" ] || problems+=("runs/default/$f missing or empty after ./dev.sh run")
done
plots=0
for _ in $(seq 60); do
    plots=$(find "$out" -maxdepth 1 -name '*.png' -size +0 2>/dev/null | wc -l)
    [ "$plots" -lt 5 ] || break
    sleep 1
done
[ "$plots" -ge 5 ] || problems+=("runs/default/ holds $plots PNG plots 60 s after the run, expected 5")

in_tree "./dev.sh test"

echo "== fresh Debian 12 tree: wall times"
printf '  %s\n' "${timings[@]}" "total: $(elapsed "$start")"
if [ ${#problems[@]} -gt 0 ]; then
    printf 'FAIL %s\n' "${problems[@]}" >&2
    exit 1
fi
echo "fresh Debian checks passed"
