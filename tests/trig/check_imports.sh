#!/bin/sh
# The library computes sine and cosine itself (correctly rounded, the same on every
# platform): its dynamic imports must hold no sine or cosine of the C library.
#   check_imports.sh path/to/QM47TRX_DLL.so
lib=$1
imports=$(nm -D --undefined-only "$lib") || { echo "nm failed on $lib"; exit 1; }
[ -n "$imports" ] || { echo "nm lists no imports of $lib"; exit 1; }
found=$(printf '%s\n' "$imports" | awk '{print $NF}' | sed 's/@.*//' |
        grep -E '^_*(sin|cos|sincos|tan)(f|l|f32|f64)?(_[a-z0-9]+)?$' || true)
if [ -n "$found" ]; then
    echo "$lib imports from the C library:" $found
    exit 1
fi
echo "no sine or cosine imported by $lib"
