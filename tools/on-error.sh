# shellcheck shell=bash
# Sourced by dev.sh and the CI scripts: stop at the first failing command and say which one
# (script, line, command, exit status) rather than end without a word.
set -Eeuo pipefail
report_failed_command() {
    local status=$?
    echo "${BASH_SOURCE[1]##*/}: line ${BASH_LINENO[0]}: '$BASH_COMMAND' failed (exit status $status)" >&2
}
trap report_failed_command ERR
