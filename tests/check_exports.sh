#!/usr/bin/env bash
# Fails when the shared library exports a name that the public header does not declare, or when a
# declared function is missing from it. The library is an ELF shared object, or a Windows DLL (a name
# ending in .dll, any case), whose export table is read with the mingw-w64 objdump.
set -euo pipefail
library=$1
header=$2
case "$library" in
  *.[dD][lL][lL])
    # The name pointer table lists one "[ordinal] name" line per exported name.
    exported=$(x86_64-w64-mingw32-objdump -p "$library" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ {print $NF}' | sort -u) ;;
  *)
    exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwDdBbVvRr]$/ {print $3}' | sort -u) ;;
esac
# Functions ("QLNIO_API type name(") and data objects ("QLNIO_API extern type name;").
declared=$( (grep -E '^QLNIO_API' "$header" | grep -oE '^[^(]*\(' | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/';
             grep -E '^QLNIO_API extern [^(]*;' "$header" | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*);.*$/\1/') | sort -u)
extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
status=0
if [ -n "$extra" ]; then echo "exported but not declared:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
[ $status -eq 0 ] && echo "$(echo "$exported" | wc -l) exported names, all declared"
exit $status
