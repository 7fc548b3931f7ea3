#!/usr/bin/env bash
# The Java and Pascal bindings as installed: the README's examples compiled
# against the installed kovra.jar and kovra.pas and run, with their device
# path pointed at virtual_printer, and the installed examples run the same
# way. No fixed port is ever touched.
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
cleanup() {
  if [ -n "$printer_pid" ]; then kill "$printer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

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
  dir=$(mktemp -d "$work/run.XXXXXX")
  (cd "$dir" && exec "$PREFIX/bin/virtual_printer" --link vp.tty --reply 4F4B --exit-after 1 \
                   >printer.out 2>printer.err) &
  printer_pid=$!
  for _ in $(seq 200); do
    [ -L "$dir/vp.tty" ] && break
    sleep 0.05
  done
  [ -L "$dir/vp.tty" ] || { cat "$dir/printer.err" >&2; fail "virtual_printer did not start"; }
  out=$(cd "$dir" && timeout 60 "$@" 2>&1) || status=$?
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
  mkdir -p "$work/readme"
  readme_block java | sed 's|"/dev/ttyUSB0"|"vp.tty"|' >"$work/readme/Status.java"
  [ -s "$work/readme/Status.java" ] || fail "no Java block in the README"
  "$JAVAC" -Xlint:all,-path -Werror -cp "$jar" -d "$work/readme" "$work/readme/Status.java" ||
    fail "the README's Java example"
  classpath="$work/readme:$jar:$JNA_JAR"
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
  fpc_build() {  # SOURCE OUTPUT [OPTIONS]
    local source=$1 output=$2
    shift 2
    mkdir -p "$output.units"
    "$FPC" -vew -Sew -l- "$@" -FU"$output.units" -Fu"$unit_dir" -Fl"$PREFIX/$LIBDIR" \
      -k-rpath="$PREFIX/$LIBDIR" -o"$output" "$source" >"$output.log" 2>&1 ||
      { cat "$output.log"; fail "fpc $source"; }
  }
  readme_block pascal | sed "s|'/dev/ttyUSB0'|'vp.tty'|" >"$work/status.pas"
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
