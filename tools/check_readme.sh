#!/usr/bin/env bash
# Runs the README's commands as a user on a fresh clone would, in a scratch folder where
# `build/` is the build folder and `examples/` the checkout's:
#   - the C host example, compiled with the checkout's include/ alone (no build folder on the
#     include path) and run against the built library;
#   - the three commands of "Validation against a record", each of which must succeed.
#   tools/check_readme.sh SOURCE_DIR BUILD_DIR [CC]
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
cc=${3:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$build" "$work/build"
ln -s "$src/examples" "$work/examples"

# The first C block after the heading of the host example.
awk '/^## Using the library from a host/ { on = 1 }
     on && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$src/README.md" > "$work/host_example.c"
[ -s "$work/host_example.c" ] || { echo "README: no C example found" >&2; exit 1; }
"$cc" -std=c99 -Wall -Wextra -Werror -I "$src/include" -o "$work/host_example" "$work/host_example.c" -ldl
(cd "$work" && ./host_example) > "$work/host_example.txt"
grep -q "always 55: 55" "$work/host_example.txt" || { echo "README C example printed:" >&2; cat "$work/host_example.txt" >&2; exit 1; }
echo "README C example: compiled with include/ alone and ran: $(head -1 "$work/host_example.txt")"

# The validation block: every line a command that exits 0.
awk '/^### Validation against a record/ { on = 1 }
     on && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$src/README.md" > "$work/validation.sh"
n=0
while IFS= read -r line; do
    command=${line%%#*}
    [ -n "${command// /}" ] || continue
    n=$((n + 1))
    if ! (cd "$work" && eval "$command --no-plots") > "$work/out.txt" 2>&1; then
        echo "README command failed: $command" >&2
        cat "$work/out.txt" >&2
        exit 1
    fi
    echo "README command held: $command"
done < "$work/validation.sh"
[ "$n" -eq 3 ] || { echo "README: expected 3 validation commands, found $n" >&2; exit 1; }
