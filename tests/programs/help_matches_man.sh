#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A program's --help and its manual page name the same long options: the
# two are kept by hand, and an option added to one and forgotten in the
# other shows here.
#   help_matches_man.sh PROGRAM MAN_PAGE
# From --help: the options in the first column of its option lines ("  -h,
# --help", "  --from T, --to T"). From the page: the options on the tag
# line after each .TP of its OPTIONS section.
set -u
program=$1 page=$2
name=$(basename "$program")

help=$("$program" --help 2>&1) || { echo "$name --help failed: $help"; exit 1; }
from_help=$(printf '%s\n' "$help" | grep -E '^ {1,4}-' | sed -E 's/^ +//; s/(  | [a-z]).*$//' |
  grep -oE -- '--[a-z][-a-z]*' | sort -u)
from_man=$(awk '/^\.SH OPTIONS/ { inside = 1; next }
                /^\.SH / { inside = 0 }
                inside && tag { print; tag = 0; next }
                inside && /^\.TP/ { tag = 1 }' "$page" |
  sed 's/\\-/-/g' | grep -oE -- '--[a-z][-a-z]*' | sort -u)

if [ -z "$from_help" ]; then
  echo "no options read from $name --help"
  exit 1
fi
if [ "$from_help" != "$from_man" ]; then
  echo "$name: --help and $(basename "$page") name different options"
  diff <(printf '%s\n' "$from_help") <(printf '%s\n' "$from_man") | sed -n 's/^</  only in --help:/p; s/^>/  only in the page:/p'
  exit 1
fi
echo "$name: the same $(wc -l <<<"$from_help") options in --help and the page: $(echo $from_help)"
