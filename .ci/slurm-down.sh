#!/usr/bin/env bash
# Stops the cluster slurm-up.sh started from $QM47_SLURM_DIR (default /tmp/qm47-slurm):
# cancels its jobs, then ends slurmd, slurmctld and munged by the ids in their pid files.
# Safe to call when nothing runs.
set -uo pipefail
D=${QM47_SLURM_DIR:-/tmp/qm47-slurm}
[ -d "$D" ] || exit 0
if [ -f "$D/slurm.conf" ] && [ -f "$D/slurmctld.pid" ]; then
    SLURM_CONF=$D/slurm.conf timeout 10 scancel --full --quiet --user=root 2>/dev/null || true
fi
stop() {  # pid file
    [ -f "$1" ] || return 0
    local pid
    pid=$(cat "$1")
    kill -0 "$pid" 2>/dev/null || return 0
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
}
stop "$D/slurmd.pid"
stop "$D/slurmctld.pid"
stop "$D/munge/munged.pid"
echo "slurm-down: stopped the cluster of $D"
