#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the documentation's shell blocks that start virtual_printer, as
# written, each ROUNDS times (ten at once, so that a race between the
# printer's start and the next command shows), against this build's
# programs.
#   doc_blocks_test.sh BIN_DIR SOURCE_DIR [ROUNDS]
# Blocks that need an installed tree (pkg-config, the compiled examples, an
# application of one's own) are left to the packaging test.
set -u
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
rounds=${3:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$bin:$PATH"
failures=0

# Every ```sh block of a Markdown file, NUL-separated.
markdown_blocks() {
  awk '/^```sh$/ { inside = 1; block = ""; next }
       inside && /^```$/ { inside = 0; printf "%s%c", block, 0; next }
       inside { block = block $0 "\n" }' "$1"
}

# Every .nf/.fi block of the EXAMPLES section of a manual page, unescaped.
man_blocks() {
  awk '/^\.SH EXAMPLES/ { examples = 1; next }
       /^\.SH / { examples = 0 }
       examples && /^\.nf/ { inside = 1; block = ""; next }
       inside && /^\.fi/ { inside = 0; printf "%s%c", block, 0; next }
       inside && !/^\.RS/ && !/^\.RE/ { block = block $0 "\n" }' "$1" |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

# The recording that the replay block of docs/troubleshooting.md plays.
field_recording() {
  awk '/^```/ && !inside { inside = 1; plain = ($0 == "```"); block = ""; next }
       /^```$/ && inside { inside = 0; if (plain && block ~ /port opened vp.tty/) { printf "%s", block; exit } next }
       inside { block = block $0 "\n" }' "$src/docs/troubleshooting.md"
}

# Kills what a run left behind: processes whose working directory is in $1.
end_leftovers() {
  local p
  for p in $(find /proc/[0-9]*/cwd -maxdepth 0 \( -lname "$1" -o -lname "$1/*" \) 2>/dev/null); do
    p=${p#/proc/}
    kill "${p%/cwd}" 2>/dev/null
  done
}

# One run of a block in a fresh directory, with the files the guide made
# before it; prints nothing on success, the reason otherwise.
run_once() {
  local block=$1 dir=$2 out status
  mkdir -p "$dir/tmp"
  echo vp.tty >"$dir/ports.ini"
  printf '[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n' >"$dir/KOVRA.ini"
  field_recording >"$dir/field.log"
  out=$(cd "$dir" && TMPDIR="$dir/tmp" timeout 20 bash -c "$block" 2>&1)
  status=$?
  end_leftovers "$dir"
  if [ "$status" -ne 0 ]; then
    printf 'status %s\n%s\n' "$status" "$out"
  elif grep -q 'message_sender' <<<"$block" && ! grep -qx 'Retorno do Enviar Dados: 1' <<<"$out"; then
    printf 'the send did not go through\n%s\n' "$out"
  elif grep -qi 'no such device\|No such file' <<<"$out"; then
    printf 'the link was not there\n%s\n' "$out"
  fi
}

check_block() {
  local name=$1 block=$2 i pids=() reports failed=0 started=$SECONDS
  mkdir -p "$work/$name"
  if grep -q '/tmp/ecf' <<<"$block"; then
    # A fixed path: one run at a time, also across the test runs of other
    # builds on this machine (the lock is held until the runs are done).
    # (Read-only where another user made the file: a lock needs no write.)
    local lock lock_file=/tmp/kovra-doc-blocks-ecf.lock
    if [ -e "$lock_file" ] && [ ! -w "$lock_file" ]; then
      exec {lock}<"$lock_file"
    else
      exec {lock}>>"$lock_file"
    fi
    flock "$lock"
    for ((i = 1; i <= rounds; i++)); do
      # What a failed run may leave at the fixed path (a plain file made by
      # the shell's redirection) would fail every later one.
      [ -L /tmp/ecf ] || rm -f /tmp/ecf
      run_once "$block" "$work/$name/$i" >"$work/$name/$i.report"
    done
    [ -L /tmp/ecf ] || rm -f /tmp/ecf
    exec {lock}>&-
  else
    for ((i = 1; i <= rounds; i++)); do
      run_once "$block" "$work/$name/$i" >"$work/$name/$i.report" &
      pids+=($!)
    done
    wait "${pids[@]}"
  fi
  for ((i = 1; i <= rounds; i++)); do
    if [ -s "$work/$name/$i.report" ]; then
      failed=$((failed + 1))
      [ "$failed" -eq 1 ] && { echo "--- $name, run $i:"; cat "$work/$name/$i.report"; echo "--- block:"; printf '%s' "$block"; }
    fi
  done
  echo "$name: $((rounds - failed)) of $rounds runs passed ($((SECONDS - started)) s)"
  [ "$failed" -eq 0 ] || failures=$((failures + 1))
}

runnable() {
  grep -q -- '--background' <<<"$1" || return 1
  ! grep -q 'pkg-config\|kovra_example\|pos-app\|python' <<<"$1"
}

checked=0
# The manual pages are listed from the source tree: the test runs in the
# build tree.
man_pages=()
for page in "$src"/docs/man/*.1; do man_pages+=("docs/man/$(basename "$page")"); done
for file in README.md docs/virtual-printer.md docs/lifecycle.md docs/troubleshooting.md "${man_pages[@]}"; do
  n=0
  pending=""
  while IFS= read -r -d '' block; do
    n=$((n + 1))
    # A block that only starts the printer for a shell host: run with the
    # block that follows it, as a reader would.
    if [ -n "$pending" ]; then block="$pending$block"$'kill "$vp"; tail --pid="$vp" -f /dev/null\n'; pending=""; fi
    if grep -q -- '--background' <<<"$block" && ! grep -q 'kill\|--exit-after' <<<"$block"; then
      pending=$block
      continue
    fi
    runnable "$block" || continue
    check_block "$(basename "$file")-$n" "$block"
    checked=$((checked + 1))
  done < <(case "$file" in *.md) markdown_blocks "$src/$file" ;; *) man_blocks "$src/$file" ;; esac)
done
echo "$checked blocks checked"
[ "$checked" -ge 6 ] || { echo "fewer documented blocks than expected"; exit 1; }
[ "$failures" -eq 0 ]
