#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs three of the exerciser programs against the emulated printer:
#   scripts/demo-run.sh BIN_DIR      (e.g. build/demo/bin)
# Everything happens in a temporary working directory that is removed at the
# end, together with the background processes. The printer is reached as
# COMX through ports.ini; the fixed ports /dev/ttyS0-3 are never touched.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/virtual_printer" ]; then
  echo "usage: $0 BIN_DIR   (a build's bin directory, e.g. build/demo/bin)" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kovra-demo.XXXXXX")
printer_pid=""
sender_pid=""

stop() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$sender_pid"
  stop "$printer_pid"
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

heading() { printf '\n=== %s ===\n' "$*"; }
note() { printf '    %s\n' "$@"; }
indent() { sed 's/^/    | /'; }

# The printer's trace lines that came after line $1 of the log.
trace_since() {
  sleep 0.3  # let the printer log the last bytes it read
  tail -n +"$(($1 + 1))" trace.log | indent
}
trace_lines() { wc -l < trace.log; }

# Waits up to $2 tenths of a second for file $1 to match pattern $3.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    grep -q -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

cd "$work"
heading "Setting up in $work"

# The link name stays short: ports.ini takes paths of up to 19 characters,
# and a relative path is taken from the working directory.
"$bin/virtual_printer" --link printer --reply echo --trace > printer.out 2> trace.log &
printer_pid=$!
if ! wait_for printer.out 50 '/'; then
  echo "virtual_printer did not start:" >&2
  cat trace.log >&2
  exit 1
fi
note "virtual_printer: an emulated printer on $(head -n 1 printer.out), linked as ./printer." \
     "It ACKs every good frame and sends the same payload back as its reply;" \
     "--trace logs every byte on the line (seconds, direction, bytes, meaning)."

printf 'printer\n' > ports.ini
printf '[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n' > KOVRA.ini
note "ports.ini (line 1 is the device of COMX):"
indent < ports.ini
note "KOVRA.ini (port and speed for the interface instance):"
indent < KOVRA.ini

heading "1. byte_sender 4 0 bytes.txt: raw bytes to COMX at 9600, one per line"
# The detection probe: STX, "*46", ETX and the checksum.
printf '2\n42\n52\n54\n3\n153\n' > bytes.txt
note "bytes.txt: $(paste -sd ' ' bytes.txt)   (STX '*' '4' '6' ETX checksum: a whole frame)"
mark=$(trace_lines)
"$bin/byte_sender" 4 0 bytes.txt | indent
note "What reached the printer, and its answer:"
trace_since "$mark"

heading "2. instance_cycler: set up the interface instance from KOVRA.ini, end it"
"$bin/instance_cycler" | indent

heading "3. message_sender Hello: one acknowledged frame, then the printer's replies"
mark=$(trace_lines)
"$bin/message_sender" Hello > sender.out &
sender_pid=$!
# It never ends by itself: stop it once the reply has been shown in full.
if wait_for sender.out 150 '^Dados='; then
  sleep 0.2
else
  note "(no reply within 15 seconds)"
fi
stop "$sender_pid"
sender_pid=""
indent < sender.out
note "On the line: the frame, the printer's ACK, its reply frame, the library's ACK:"
trace_since "$mark"

heading "Done"
note "Sent bytes are listed signed and reply bytes unsigned, as the programs print them." \
     "The working directory and the emulated printer are removed now."
