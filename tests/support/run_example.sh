#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs an example program (the rest of the command line) as its users would:
# in a scratch directory, against virtual_printer on a pseudo-terminal linked
# as vp.tty (so COMX through ports.ini: no fixed port is touched), with the
# arguments vp.tty HELLO. Passes when it printed the printer's fixed reply.
#
# Usage: run_example.sh VIRTUAL_PRINTER COMMAND...
set -euo pipefail
printer=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/kovra-example.XXXXXX")
printer_pid=""
cleanup() {
  if [ -n "$printer_pid" ]; then kill "$printer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && exec "$printer" --link vp.tty --reply 4F4B --exit-after 1 >printer.out 2>printer.err) &
printer_pid=$!
for _ in $(seq 200); do
  [ -L "$work/vp.tty" ] && break
  sleep 0.05
done
[ -L "$work/vp.tty" ] || { cat "$work/printer.err" >&2; echo "FAIL: virtual_printer did not start"; exit 1; }

status=0
out=$(cd "$work" && timeout 60 "$@" vp.tty HELLO 2>&1) || status=$?
echo "$out"
if [ "$status" -ne 0 ] || ! grep -qx "reply (2 bytes): 4F 4B" <<<"$out"; then
  echo "FAIL: the example ended with status $status without the printer's reply"
  exit 1
fi
grep -qx "\[COMX\]" "$work/KOVRA.ini" || { echo "FAIL: KOVRA.ini does not name COMX"; exit 1; }
echo "example: passed"
