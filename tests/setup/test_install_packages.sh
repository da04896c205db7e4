#!/usr/bin/env bash
# tools/install-packages.sh against stand-ins for dpkg-query, apt-get, id and sudo: PATH holds
# only the stand-ins and the few ordinary tools the script uses, so nothing real is installed.
# Each stand-in reads and writes a small package database in a temporary folder:
#   installed  packages dpkg knows as installed      known  known to dpkg, not installed
#   lists      packages apt can find                  after-update  what it finds after an update
#   calls      one line per apt-get call              uid, fail  the user id; apt-get install fails
#   test_install_packages.sh SCRIPT
set -uo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
for tool in bash env awk grep tail tee mktemp rm cat cp; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
done

cat > "$bin/dpkg-query" <<'EOF'
#!/bin/bash
# -W -f=FORMAT PACKAGE...: "name status" for packages dpkg knows; exits 1 if some it does not.
shift 2
status=0
for p in "$@"; do
    if grep -qx "$p" "$DB/installed"; then echo "$p installed"
    elif grep -qx "$p" "$DB/known"; then echo "$p not-installed"
    else echo "dpkg-query: no packages found matching $p" >&2; status=1
    fi
done
exit $status
EOF
cat > "$bin/apt-get" <<'EOF'
#!/bin/bash
args=()
for a in "$@"; do case $a in -o|DPkg::*|-y|--no-install-recommends) ;; *) args+=("$a") ;; esac; done
echo "${SUDO_BY_STAND_IN:+sudo }apt-get ${args[*]}" >> "$DB/calls"
case ${args[0]} in
    update) cp "$DB/after-update" "$DB/lists"; echo "Reading package lists... Done" ;;
    install)
        for p in "${args[@]:1}"; do
            grep -qx "$p" "$DB/lists" || { echo "E: Unable to locate package $p"; exit 100; }
        done
        if [ -s "$DB/fail" ]; then cat "$DB/fail"; exit 100; fi
        printf '%s\n' "${args[@]:1}" >> "$DB/installed" ;;
esac
EOF
printf '#!/bin/bash\ncat "$DB/uid"\n' > "$bin/id"
printf '#!/bin/bash\nSUDO_BY_STAND_IN=1 exec "$@"\n' > "$work/sudo"
chmod +x "$bin"/* "$work/sudo"

failures=0
# case: name | installed | known | lists | after-update | uid | sudo | fail | packages |
#       expected status | expected apt-get calls (;-separated) | expected in the message
while IFS='|' read -r name inst known lists after uid sudo fail pkgs want_status want_calls want_msg; do
    [ -n "$name" ] || continue
    export DB=$work/db
    rm -rf "$DB" && mkdir -p "$DB"
    # The package fields are lists, split on purpose.
    # shellcheck disable=SC2086
    { printf '%s\n' $inst > "$DB/installed"; printf '%s\n' $known > "$DB/known"
      printf '%s\n' $lists > "$DB/lists"; printf '%s\n' $after > "$DB/after-update"; }
    echo "$uid" > "$DB/uid"
    echo -n "$fail" > "$DB/fail"
    : > "$DB/calls"
    rm -f "$bin/sudo"
    [ "$sudo" = yes ] && ln -s "$work/sudo" "$bin/sudo"
    # shellcheck disable=SC2086
    out=$(PATH=$bin "$bin/bash" "$script" $pkgs 2>&1)
    status=$?
    calls=$(paste -sd';' "$DB/calls")
    problems=()
    [ "$status" -eq "$want_status" ] || problems+=("exit status $status, expected $want_status")
    [ "$calls" = "$want_calls" ] || problems+=("apt-get calls '$calls', expected '$want_calls'")
    [ -z "$want_msg" ] || grep -qF -- "$want_msg" <<<"$out" || problems+=("no '$want_msg' in the output")
    if [ ${#problems[@]} -eq 0 ]; then
        echo "PASS $name"
    else
        echo "FAIL $name: $(IFS=';'; echo "${problems[*]}")"
        sed 's/^/    | /' <<<"$out"
        failures=$((failures + 1))
    fi
done <<'CASES'
all installed|a b c||||0|no||a b c|0||
some never known to dpkg|a|c|a b c d||0|no||a b c d|0|apt-get install b c d|Installing Debian packages: b c d
found only after an update|a||a|a b|0|no||a b|0|apt-get install b;apt-get update;apt-get install b|Refreshing the package lists
not found even after an update|a||a|a|0|no||a nosuch|1|apt-get install nosuch;apt-get update;apt-get install nosuch|install-packages: E: Unable to locate package nosuch
install fails otherwise: no update|||a|a|0|no|E: Sub-process /usr/bin/dpkg returned an error code (1)|a|1|apt-get install a|install-packages: E: Sub-process /usr/bin/dpkg returned an error code (1)
not root: through sudo|||a||1000|yes||a|0|sudo apt-get install a|
not root: no sudo|||a||1000|no||a|1||installing them needs root
CASES
[ "$failures" -eq 0 ]
