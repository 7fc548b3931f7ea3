#!/bin/sh
# SPDX-License-Identifier: MIT
# Every function and global that kovra.h declares must be defined in
# libkovra.a and exported by libkovra.so under exactly its C name, and no
# C++-decorated symbol of that name may exist in either.
# Usage: check_exported_names.sh NM HEADER STATIC_LIB SHARED_LIB
set -u
nm=$1 header=$2 static_lib=$3 shared_lib=$4

# One name per "KOVRA_API ..." declaration: the identifier before the first
# '(', '[' or ';', or the NAME of a "(*NAME)" function-pointer global.
names=$(sed -n \
  -e '/^KOVRA_API/{' \
  -e 's/^KOVRA_API[^(]*(\*\([A-Za-z_][A-Za-z0-9_]*\)).*/\1/p;t' \
  -e 's/[[(;].*//' \
  -e 's/.*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*$/\1/p' \
  -e '}' "$header")
declared=$(grep -c '^KOVRA_API' "$header")
found=$(printf '%s\n' "$names" | grep -c .)
if [ "$declared" -ne "$found" ] || [ "$found" -eq 0 ]; then
  echo "could not read the names from $header ($found of $declared declarations)"
  exit 1
fi

static_syms=$("$nm" --defined-only "$static_lib" 2>/dev/null | awk 'NF == 3 { print $3 }')
shared_syms=$("$nm" -D --defined-only "$shared_lib" | awk 'NF == 3 { print $3 }')

status=0
for name in $names; do
  for lib in static shared; do
    if [ "$lib" = static ]; then syms=$static_syms; else syms=$shared_syms; fi
    if ! printf '%s\n' "$syms" | grep -qx -- "$name"; then
      echo "$name: not defined in the $lib library"
      status=1
    fi
    # Itanium mangling writes the identifier as <length><name>.
    decorated=$(printf '%s\n' "$syms" | grep -E "^_Z(.*[^0-9])?${#name}${name}" | head -n 3)
    if [ -n "$decorated" ]; then
      echo "$name: C++-decorated in the $lib library: $(echo $decorated)"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "all $found names of $(basename "$header") exported undecorated"
exit $status
