#!/bin/sh
# Checks one Windows DLL of the project against what hosts rely on:
#   - its export table holds exactly the names of its module-definition file, undecorated;
#   - its import table names only Windows system DLLs (KERNEL32, the C runtime and
#     other system libraries), no MinGW runtime DLL, and takes no transcendental function
#     (sin, cos, exp, ...) from the C runtime, whose results differ between runtimes;
#   - it carries a version resource with the project version;
#   - the project's own object code in it holds no x87 floating-point instruction at all
#     (on 32-bit x86 a function returning a double would return it in the x87 register:
#     our functions compiled out of line hand doubles back through references instead).
# Argument: the manifest written by qm47_windows_dll() (cmake/windows.cmake).
set -eu
manifest=$1
field() { sed -n "s/^$1=//p" "$manifest"; }
dll=$(field dll)
exports=$(field exports)
version=$(field version)
objdump=$(field objdump)
strings=$(field strings)
objects=$(field objects)
name=$(basename "$dll")
failed=0
fail() { echo "$name: $*" >&2; failed=1; }

[ -f "$dll" ] || { echo "$name: not built ($dll)" >&2; exit 1; }
headers=$("$objdump" -p "$dll")

# Exports: the name pointer table lists "[ordinal] name" lines.
expected=$(sed -e 's/;.*//' -e '/^[[:space:]]*$/d' -e '/^[[:space:]]*EXPORTS/d' "$exports" \
           | awk '{print $1}' | LC_ALL=C sort)
actual=$(printf '%s\n' "$headers" \
         | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' \
         | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    fail "export table differs from $(basename "$exports")"
    printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$actual" >&2
fi

# Imports: only system DLLs.
imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
[ -n "$imports" ] || fail "no import table found"
for dep in $imports; do
    case $(printf '%s' "$dep" | tr 'A-Z' 'a-z') in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | user32.dll | advapi32.dll) ;;
        *) fail "imports $dep, which is not a Windows system DLL" ;;
    esac
done

functions=$(printf '%s\n' "$headers" | awk '/DLL Name:/ { inside = 1 } inside && /^\t[0-9a-f]+\t/ { print $3 }')
for f in $functions; do
    case $f in
        sin | cos | tan | sincos | asin | acos | atan | atan2 | sinh | cosh | tanh | exp | exp2 | expm1 \
        | log | log2 | log10 | log1p | pow | cbrt | hypot | sin[fl] | cos[fl] | sincos[fl])
            fail "imports $f from the C runtime" ;;
    esac
done

# Version resource: FileVersion and ProductVersion strings (UTF-16) with the project version.
if ! "$strings" -el "$dll" | grep -qx "$version"; then
    fail "no version resource with version $version"
fi

# x87: every x87 mnemonic starts with 'f' (fld, fstp, fadd, fistp, fnstcw, ...), and no
# SSE/AVX mnemonic does.
old_ifs=$IFS
IFS=';'
set -- $objects
IFS=$old_ifs
[ $# -gt 0 ] || fail "no object files to disassemble"
for obj in "$@"; do
    if ! listing=$("$objdump" -d --no-show-raw-insn "$obj"); then
        fail "cannot disassemble $obj"
        continue
    fi
    found=$(printf '%s\n' "$listing" | awk '
        /^[0-9a-f]+ <.*>:$/ { fn = $2 }
        /^[[:space:]]+[0-9a-f]+:/ { if ($2 ~ /^f/) print fn, $2, $3 }')
    if [ -n "$found" ]; then
        fail "x87 instructions in $(basename "$obj"):"
        printf '%s\n' "$found" | head -20 >&2
    fi
done

[ "$failed" -eq 0 ] || exit 1
echo "$name: exports [$(echo $actual)], imports [$(echo $imports)], version $version," \
     "no x87 instruction in $# objects"
