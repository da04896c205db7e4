#!/bin/sh
# Installs the reports' plotting library (and the browser test's driver) from this folder's
# lockfile into DIR with npm. A failed install is reported and the build goes on: the reports
# then show the PNG plots with a note instead of interactive waveforms.
#   install.sh DIR
set -u
src=$(dirname "$0")
mkdir -p "$1" || exit 1
cp "$src/package.json" "$src/package-lock.json" "$1/" || exit 1
cd "$1" || exit 1
if ! command -v npm >/dev/null 2>&1; then
    echo "warning: npm not found: the reports show PNG plots only" >&2
elif ! npm ci --no-audit --no-fund --ignore-scripts --loglevel=error; then
    echo "warning: npm ci failed in $1: the reports show PNG plots only" >&2
fi
exit 0
