#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Java and Pascal bindings as installed: the README's examples compiled
# against the installed kovra.jar and kovra.pas and run, with their device
# path pointed at virtual_printer, and the installed examples run the same
# way, by a user who cannot write to the install tree (nobody when run as
# root, else the tree made read-only meanwhile), with the class path and
# compiler options the documentation gives. No fixed port is ever touched.
#
# Usage: bindings_test.sh java|pascal
# with these variables set by ctest (tests/packaging/CMakeLists.txt):
#   SOURCE_DIR PREFIX LIBDIR SANITIZE JAVA JAVAC JNA_JAR FPC
set -euo pipefail

step=$1
: "${SOURCE_DIR:?}" "${PREFIX:?}" "${LIBDIR:?}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
[ -z "${SANITIZE:-}" ] ||
  skip "the $step binding is tested only in builds without sanitizers (KOVRA_SANITIZE=$SANITIZE)"

work=$(mktemp -d "${TMPDIR:-/tmp}/kovra-bindings.XXXXXX")
printer_pid=""
read_only=""
cleanup() {
  if [ -n "$printer_pid" ]; then kill "$printer_pid" 2>/dev/null || true; fi
  if [ -n "$read_only" ]; then chmod -R u+w "$read_only"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# as_user COMMAND...: runs it as a user who cannot write to the install tree.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  chown nobody: "$work"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  echo "as user nobody"
else
  run_as=()
fi
as_user() { "${run_as[@]}" "$@"; }
# Makes the installed folder $1 read-only until the end (for a non-root run).
protect() {
  [ "$(id -u)" -eq 0 ] && return
  chmod -R a-w "$1"
  read_only="$1"
}

# The first block of language $2 after the line "## Using it" in the README.
readme_block() {
  awk -v fence="\`\`\`$1" '
    $0 == "## Using it" { found = 1; next }
    found && !inside && $0 == fence { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$SOURCE_DIR/README.md"
}

# Runs "$@" in a fresh directory against the installed virtual_printer,
# linked there as vp.tty, and prints what it printed; $1 of the call is the
# line the output must hold.
run_against_printer() {
  local expected=$1 dir out status=0
  shift
  dir=$(as_user mktemp -d "$work/run.XXXXXX")
  (cd "$dir" && exec "${run_as[@]}" "$PREFIX/bin/virtual_printer" --link vp.tty --reply 4F4B \
                   --exit-after 1 >printer.out 2>printer.err) &
  printer_pid=$!
  for _ in $(seq 200); do
    [ -L "$dir/vp.tty" ] && break
    sleep 0.05
  done
  [ -L "$dir/vp.tty" ] || { cat "$dir/printer.err" >&2; fail "virtual_printer did not start"; }
  out=$(cd "$dir" && as_user timeout 60 "$@" 2>&1) || status=$?
  echo "$out"
  [ "$status" -eq 0 ] || fail "$1 ended with status $status"
  grep -qxF "$expected" <<<"$out" || fail "$1 did not print '$expected'"
  kill "$printer_pid" 2>/dev/null || true
  wait "$printer_pid" 2>/dev/null || true
  printer_pid=""
}

case "$step" in
java)
  [ -n "${JAVAC:-}" ] && [ -n "${JNA_JAR:-}" ] || skip "no JDK 17 or jna.jar (scripts/install-deps.sh installs them)"
  jar="$PREFIX/share/java/kovra.jar"
  [ -e "$jar" ] || fail "not installed: share/java/kovra.jar"
  unzip -p "$jar" META-INF/MANIFEST.MF | tr -d '\r' | grep -qx "Class-Path: jna.jar" ||
    fail "kovra.jar's manifest does not name jna.jar"
  protect "$PREFIX/share/java"
  as_user mkdir -p "$work/readme"
  readme_block java | sed 's|"/dev/ttyUSB0"|"vp.tty"|' | as_user tee "$work/readme/Status.java" >/dev/null
  [ -s "$work/readme/Status.java" ] || fail "no Java block in the README"
  as_user "$JAVAC" -Xlint:all,-path -Werror -cp "$jar" -d "$work/readme" "$work/readme/Status.java" ||
    fail "the README's Java example"
  # The class path the documentation gives: kovra.jar and jna.jar.
  classpath="$jar:$JNA_JAR:$work/readme"
  run_against_printer "reply: 2 bytes" \
    "$JAVA" -Dkovra.library="$PREFIX/$LIBDIR/libkovra.so.1" -cp "$classpath" Status
  run_against_printer "reply (2 bytes): 4F 4B" \
    "$JAVA" -Dkovra.library="$PREFIX/$LIBDIR/libkovra.so.1" -cp "$jar:$JNA_JAR" \
    "$PREFIX/share/doc/libkovra/examples/java/KovraExample.java" vp.tty HELLO
  ;;

pascal)
  [ -n "${FPC:-}" ] || skip "no fpc (scripts/install-deps.sh installs Free Pascal)"
  unit_dir="$PREFIX/share/libkovra/pascal"
  [ -e "$unit_dir/kovra.pas" ] || fail "not installed: share/libkovra/pascal/kovra.pas"
  [ -e "$unit_dir/kovra_constants.inc" ] || fail "not installed: share/libkovra/pascal/kovra_constants.inc"
  protect "$unit_dir"
  # As the documentation says: the compiled unit goes to a folder of one's own.
  fpc_build() {  # SOURCE OUTPUT [OPTIONS]
    local source=$1 output=$2
    shift 2
    as_user mkdir -p "$output.units"
    as_user "$FPC" -vew -Sew -l- "$@" -FU"$output.units" -Fu"$unit_dir" -Fl"$PREFIX/$LIBDIR" \
      -k-rpath="$PREFIX/$LIBDIR" -o"$output" "$source" >"$output.log" 2>&1 ||
      { cat "$output.log"; fail "fpc $source"; }
  }
  readme_block pascal | sed "s|'/dev/ttyUSB0'|'vp.tty'|" | as_user tee "$work/status.pas" >/dev/null
  [ -s "$work/status.pas" ] || fail "no Pascal block in the README"
  fpc_build "$work/status.pas" "$work/status"
  run_against_printer "reply: 2 bytes" "$work/status"
  fpc_build "$PREFIX/share/doc/libkovra/examples/pascal/kovra_example.pas" "$work/kovra_example" -Mdelphi
  run_against_printer "reply (2 bytes): 4F 4B" "$work/kovra_example" vp.tty HELLO
  ;;

*)
  fail "unknown step $step"
  ;;
esac
echo "$step: passed"
