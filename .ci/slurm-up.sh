#!/usr/bin/env bash
# Starts a single-node Slurm cluster on this machine for tests: munged, slurmctld and slurmd
# as plain daemons (no systemd), with configuration, state, sockets and logs all under one
# folder, $QM47_SLURM_DIR (default /tmp/qm47-slurm). Needs root and the Debian packages
# slurm-wlm and munge. Prints the line to export SLURM_CONF; stop it with slurm-down.sh.
set -euo pipefail
. "$(dirname "$0")/../tools/on-error.sh"
D=${QM47_SLURM_DIR:-/tmp/qm47-slurm}
CTLD_PORT=${QM47_SLURMCTLD_PORT:-6817}
SLURMD_PORT=${QM47_SLURMD_PORT:-6818}

if [ -f "$D/slurmctld.pid" ] && kill -0 "$(cat "$D/slurmctld.pid")" 2>/dev/null; then
    echo "slurm-up: a cluster already runs from $D (stop it with slurm-down.sh)" >&2
    exit 1
fi
rm -rf "$D"
mkdir -p "$D"/{munge,state,spool,log}
chmod 700 "$D/munge"

# munge: a fresh key, the socket and everything else of it in $D/munge.
dd if=/dev/urandom of="$D/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$D/munge/munge.key"
munged --force --key-file="$D/munge/munge.key" --socket="$D/munge/munge.socket.2" \
    --pid-file="$D/munge/munged.pid" --log-file="$D/log/munged.log" --seed-file="$D/munge/munged.seed"

# The node as slurmd sees it (CPUs, boards, sockets, cores, memory), reachable on loopback.
node_line=$(slurmd -C | head -n 1)
node=$(sed -E 's/^NodeName=([^ ]+).*/\1/' <<<"$node_line")
cat > "$D/slurm.conf" <<CONF
ClusterName=qm47ci
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$D/munge/munge.socket.2
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$D/state
SlurmdSpoolDir=$D/spool
SlurmctldPidFile=$D/slurmctld.pid
SlurmdPidFile=$D/slurmd.pid
SlurmctldLogFile=$D/log/slurmctld.log
SlurmdLogFile=$D/log/slurmd.log
PlugStackConfig=$D/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
DependencyParameters=kill_invalid_depend
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=ci Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
: > "$D/plugstack.conf"
export SLURM_CONF=$D/slurm.conf

slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"

for _ in $(seq 1 300); do
    state=$(sinfo -h -o %T 2>/dev/null | head -n 1 || true)
    if [ "$state" = idle ]; then
        echo "export SLURM_CONF=$SLURM_CONF"
        exit 0
    fi
    sleep 0.1
done
echo "slurm-up: the node did not become idle within 30 s (state: ${state:-none}); logs in $D/log" >&2
tail -n 20 "$D"/log/*.log >&2 || true
exit 1
