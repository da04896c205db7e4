#!/usr/bin/env bash
# Makes examples/records/measured.cfg and measured.dat, the SYNTHETIC sample record of the
# README's `qm47sim validate` command, with qm47sim from examples/records/measured.toml: its
# COMTRADE record with the station named as a synthetic sample and the channels a recorder
# would call UL1, UL2, UL3 (voltages at the connection point) and IL1, IL2, IL3 (grid currents).
#   tools/make_sample_record.sh [QM47SIM]   (default: build/qm47sim)
set -euo pipefail
cd "$(dirname "$0")/.."
sim=${1:-build/qm47sim}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$sim" -s examples/records/measured.toml --out "$dir/run" --plots off > "$dir/log.txt"
# Line 1: station name, recorder, revision; the channel names are the second field of lines 3-8.
sed -e '1s/^[^,]*,[^,]*,/SYNTHETIC sample by qm47sim - not a measurement,qm47sim,/' \
    -e '3,8s/^\([0-9]*\),v_pcc_a,/\1,UL1,/;3,8s/^\([0-9]*\),v_pcc_b,/\1,UL2,/;3,8s/^\([0-9]*\),v_pcc_c,/\1,UL3,/' \
    -e '3,8s/^\([0-9]*\),i_grid_a,/\1,IL1,/;3,8s/^\([0-9]*\),i_grid_b,/\1,IL2,/;3,8s/^\([0-9]*\),i_grid_c,/\1,IL3,/' \
    "$dir/run/run.cfg" > examples/records/measured.cfg
cp "$dir/run/run.dat" examples/records/measured.dat
echo "examples/records/measured.cfg, measured.dat: $(stat -c %s examples/records/measured.dat) bytes of samples"
