#!/usr/bin/env bash
# The library may need nothing beyond kernel32.dll: every symbol it leaves
# undefined (not defined by another of its own objects) must be an import
# kernel32's import library provides, or the stack probe and the 64-bit
# division helpers a 32-bit GCC links in statically from libgcc.
# Usage: check_imports.sh NM LIBRARY KERNEL32_IMPORT_LIBRARY
set -euo pipefail
nm=$1 library=$2 kernel32=$3
for file in "$library" "$kernel32"; do
    [ -f "$file" ] || { echo "FAIL: $file not found" >&2; exit 1; }
done
command -v "$nm" >/dev/null || { echo "FAIL: no nm ($nm)" >&2; exit 1; }

# Undefined in one of the library's objects but defined in another is no import.
defined=$("$nm" --defined-only "$library" | awk 'NF == 3 {print $3}' | sort -u)
undefined=$("$nm" -u "$library" | awk 'NF == 2 && $1 == "U" {print $2}' | sort -u | comm -23 - <(echo "$defined"))
if [ -z "$undefined" ]; then
    echo "FAIL: no undefined symbols found in $library: the check would prove nothing" >&2
    exit 1
fi
provided=$("$nm" "$kernel32" 2>/dev/null | awk '$2 == "I" || $2 == "T" {print $3}' | sort -u)

status=0
while read -r symbol; do
    case $symbol in
        ___chkstk_ms | ___udivdi3 | ___umoddi3 | ___udivmoddi4 | ___divdi3 | ___moddi3 | ___divmoddi4) continue ;;
    esac
    if ! grep -qxF -- "$symbol" <<<"$provided"; then
        echo "FAIL: $symbol does not come from kernel32.dll" >&2
        status=1
    fi
done <<<"$undefined"
[ "$status" -eq 0 ] && echo "OK: $(wc -l <<<"$undefined") symbols, all from kernel32.dll (or the static stack probe and division helpers)"
exit "$status"
