#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree as its users meet it: the install layout, the exported
# symbols, the documentation's links, applications in C and C++ built out of
# tree through pkg-config and through find_package(Kovra), the Python example
# on the installed shared library, the runnable blocks of
# docs/virtual-printer.md, and the Debian package. Applications talk to virtual_printer on a
# pseudo-terminal, configured as COMX through ports.ini: no fixed port is
# ever touched.
#
# Usage: packaging_test.sh STEP
# with these variables set by ctest (tests/packaging/CMakeLists.txt):
#   BUILD_DIR SOURCE_DIR PREFIX VERSION PROGRAMS (comma separated)
#   LIBDIR (lib/<multiarch triplet>, or lib)
#   SANITIZE (empty or the -fsanitize list) C_COMPILER CXX_COMPILER PYTHON
set -euo pipefail

step=$1
: "${BUILD_DIR:?}" "${SOURCE_DIR:?}" "${PREFIX:?}" "${VERSION:?}" "${PROGRAMS:?}" "${LIBDIR:?}"
SANITIZE=${SANITIZE:-}
IFS=, read -r -a programs <<<"$PROGRAMS"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kovra-packaging.XXXXXX")
printer_pid=""
cleanup() {
  if [ -n "$printer_pid" ]; then kill "$printer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Flags an application needs to link an instrumented library.
sanitize_flags=""
[ -n "$SANITIZE" ] && sanitize_flags="-fsanitize=$SANITIZE"

# Runs "$@" (an application that takes DEVICE TEXT) in a fresh directory
# against the installed virtual_printer, and checks that the fixed reply
# came back and that KOVRA.ini names COMX; with --no-files first, that the
# application wrote no settings at all.
exchange_with_printer() {
  local files=yes
  if [ "$1" = --no-files ]; then
    files=no
    shift
  fi
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  (cd "$dir" && exec "$PREFIX/bin/virtual_printer" --link vp.tty --reply 4F4B --exit-after 1 \
                   >printer.out 2>printer.err) &
  printer_pid=$!
  for _ in $(seq 100); do
    [ -L "$dir/vp.tty" ] && break
    sleep 0.05
  done
  [ -L "$dir/vp.tty" ] || { cat "$dir/printer.err" >&2; fail "virtual_printer did not start"; }

  local out status=0
  out=$(cd "$dir" && timeout 60 "$@" vp.tty HELLO 2>&1) || status=$?
  echo "$out"
  [ "$status" -eq 0 ] || fail "$1 ended with status $status"
  grep -qx "reply (2 bytes): 4F 4B" <<<"$out" || fail "$1 printed no reply"
  if [ "$files" = yes ]; then
    grep -qx "\[COMX\]" "$dir/KOVRA.ini" || fail "KOVRA.ini does not name COMX"
  else
    [ ! -e "$dir/KOVRA.ini" ] && [ ! -e "$dir/ports.ini" ] || fail "$1 wrote settings files"
  fi
  # The printer ends by itself after its one frame.
  for _ in $(seq 100); do
    kill -0 "$printer_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$printer_pid" 2>/dev/null; then fail "virtual_printer still runs after its frame"; fi
  wait "$printer_pid" || fail "virtual_printer ended with an error"
  printer_pid=""
}

# Every relative link of the Markdown files under $1 leads to a file.
check_links() {
  local file target broken=0
  while IFS= read -r file; do
    while IFS= read -r target; do
      target=${target%%#*}
      case "$target" in "" | http://* | https://* | mailto:*) continue ;; esac
      if [ ! -e "$(dirname "$file")/$target" ]; then
        echo "broken link in ${file#"$1"/}: $target" >&2
        broken=1
      fi
    done < <(grep -o '\]([^)]*)' "$file" | sed 's/^](\(.*\))$/\1/')
  done < <(find "$1" -name '*.md')
  [ "$broken" -eq 0 ] || fail "broken links under $1"
}

# The first block of language $3 (default sh) after the line $2 in the
# Markdown file $1.
doc_block() {
  awk -v heading="$2" -v fence="\`\`\`${3:-sh}" '
    $0 == heading { found = 1; next }
    found && !inside && $0 == fence { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$1"
}

# Runs a documentation block in bash, in a scratch TMPDIR, and prints what it
# printed; a printer it left running is ended.
run_block() {
  local block=$1 scratch
  [ -n "$block" ] || fail "no such block in the documentation"
  scratch=$(mktemp -d "$work/block.XXXXXX")
  TMPDIR=$scratch timeout 120 bash -c "$block"$'\n''kill $(jobs -p) 2>/dev/null; wait' 2>&1 || true
}

case "$step" in
install)
  rm -rf "$PREFIX"
  cmake --install "$BUILD_DIR" --prefix "$PREFIX" >/dev/null
  expected=(include/kovra.h include/kovra.hpp "$LIBDIR/libkovra.a" "$LIBDIR/libkovra.so"
            "$LIBDIR/libkovra.so.1" "$LIBDIR/libkovra.so.$VERSION" "$LIBDIR/pkgconfig/kovra.pc"
            "$LIBDIR/cmake/Kovra/KovraConfig.cmake" "$LIBDIR/cmake/Kovra/KovraConfigVersion.cmake"
            "$LIBDIR/cmake/Kovra/KovraTargets.cmake" bin/virtual_printer
            share/man/man1/virtual_printer.1.gz bin/trace_timeline share/man/man1/trace_timeline.1.gz
            share/doc/libkovra/README.md
            share/doc/libkovra/docs/reference.md share/doc/libkovra/examples/cpp/kovra_example.cpp
            share/doc/libkovra/examples/python/kovra_example.py)
  for program in "${programs[@]}"; do
    expected+=("bin/$program" "share/man/man1/$program.1.gz")
  done
  for file in "${expected[@]}"; do
    [ -e "$PREFIX/$file" ] || fail "not installed: $file"
  done
  # Every manual page names the build's version.
  for page in "$PREFIX"/share/man/man1/*.1.gz; do
    zcat "$page" | grep -q "^\.TH .*\"libkovra $VERSION\"" || fail "$(basename "$page") does not say libkovra $VERSION"
  done
  [ "$(readlink "$PREFIX/$LIBDIR/libkovra.so.1")" = "libkovra.so.$VERSION" ] ||
    fail "libkovra.so.1 does not point at libkovra.so.$VERSION"
  soname=$(readelf -d "$PREFIX/$LIBDIR/libkovra.so.$VERSION" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = libkovra.so.1 ] || fail "soname is '$soname'"

  # The shared library exports exactly the header's names.
  nm -D --defined-only "$PREFIX/$LIBDIR/libkovra.so.$VERSION" | awk 'NF == 3 { print $3 }' |
    sort >"$work/exported"
  sort "$BUILD_DIR/kovra_exported_names.txt" >"$work/declared"
  diff -u "$work/declared" "$work/exported" || fail "exported symbols differ from kovra.h"
  # The README's links to docs/ and examples/, and theirs, hold where installed.
  check_links "$PREFIX/share/doc/libkovra"
  echo "installed $(find "$PREFIX" -type f | wc -l) files; $(wc -l <"$work/exported") symbols exported"
  ;;

pkg-config)
  export PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig"
  [ "$(pkg-config --modversion kovra)" = "$VERSION" ] || fail "pkg-config version"
  [ "$(pkg-config --variable=prefix kovra)" = "$PREFIX" ] || fail "pkg-config prefix"
  grep -q -- -pthread <<<"$(pkg-config --static --libs kovra)" || fail "no -pthread for static links"
  # shellcheck disable=SC2046
  "${C_COMPILER:-cc}" -std=c11 -Wall -Wextra -Werror $sanitize_flags \
    -o "$work/kovra_example" "$SOURCE_DIR/examples/c/kovra_example.c" \
    $(pkg-config --cflags --libs kovra) -Wl,-rpath,"$(pkg-config --variable=libdir kovra)"
  grep -q "libkovra.so.1 => $PREFIX/$LIBDIR/libkovra.so.1" <<<"$(ldd "$work/kovra_example")" ||
    fail "the application does not load the installed libkovra.so.1"
  exchange_with_printer "$work/kovra_example"
  # shellcheck disable=SC2046
  "${CXX_COMPILER:-c++}" -std=c++20 -Wall -Wextra -Werror $sanitize_flags \
    -o "$work/kovra_example_cpp" "$SOURCE_DIR/examples/cpp/kovra_example.cpp" \
    $(pkg-config --cflags --libs kovra) -Wl,-rpath,"$(pkg-config --variable=libdir kovra)"
  exchange_with_printer --no-files "$work/kovra_example_cpp"
  # The README's C and C++ examples build as they stand.
  doc_block "$SOURCE_DIR/README.md" "## Using it" c >"$work/readme_example.c"
  [ -s "$work/readme_example.c" ] || fail "no C block in the README"
  # shellcheck disable=SC2046
  "${C_COMPILER:-cc}" -std=c11 -Wall -Wextra -Werror $sanitize_flags -o "$work/readme_example_c" \
    "$work/readme_example.c" $(pkg-config --cflags --libs kovra) || fail "the README's C example"
  doc_block "$SOURCE_DIR/README.md" "## Using it" cpp >"$work/readme_example.cpp"
  [ -s "$work/readme_example.cpp" ] || fail "no C++ block in the README"
  # shellcheck disable=SC2046
  "${CXX_COMPILER:-c++}" -std=c++20 -Wall -Wextra -Werror $sanitize_flags -o "$work/readme_example" \
    "$work/readme_example.cpp" $(pkg-config --cflags --libs kovra) || fail "the README's C++ example"
  # Libs.private carries what libkovra.a needs, for a fully static program.
  # (The sanitizer runtimes cannot be linked statically.)
  if [ -z "$SANITIZE" ]; then
    # shellcheck disable=SC2046
    "${C_COMPILER:-cc}" -static -std=c11 -Wall -Wextra -Werror -o "$work/kovra_example_static" \
      "$SOURCE_DIR/examples/c/kovra_example.c" $(pkg-config --static --cflags --libs kovra)
    grep -q "not a dynamic executable" <<<"$(ldd "$work/kovra_example_static" 2>&1)" ||
      fail "the -static build is dynamic"
    exchange_with_printer "$work/kovra_example_static"
  fi
  ;;

find-package)
  flags=()
  if [ -n "$sanitize_flags" ]; then
    flags=(-DCMAKE_C_FLAGS="$sanitize_flags" -DCMAKE_CXX_FLAGS="$sanitize_flags")
  fi
  # The C example and the C++ one (kovra.hpp), each an application of its own.
  for example in c cpp; do
    cmake -S "$SOURCE_DIR/examples/$example" -B "$work/build-$example" -G Ninja \
      -DCMAKE_PREFIX_PATH="$PREFIX" \
      -DCMAKE_C_COMPILER="${C_COMPILER:-cc}" -DCMAKE_CXX_COMPILER="${CXX_COMPILER:-c++}" \
      -DCMAKE_C_FLAGS_INIT="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS_INIT="-Wall -Wextra -Werror" \
      "${flags[@]}" >"$work/configure.log" ||
      { cat "$work/configure.log"; fail "configuring the $example example"; }
    cmake --build "$work/build-$example" >"$work/build.log" ||
      { cat "$work/build.log"; fail "building the $example example"; }
  done
  grep -q "libkovra.so.1 => $PREFIX/$LIBDIR/libkovra.so.1" <<<"$(ldd "$work/build-c/kovra_example")" ||
    fail "Kovra::kovra does not link the installed libkovra.so.1"
  if grep -q libkovra <<<"$(ldd "$work/build-c/kovra_example_static")"; then
    fail "Kovra::kovra_static links the shared library"
  fi
  grep -q "libkovra.so.1 => $PREFIX/$LIBDIR/libkovra.so.1" <<<"$(ldd "$work/build-cpp/kovra_example_cpp")" ||
    fail "the C++ example does not link the installed libkovra.so.1"
  exchange_with_printer "$work/build-c/kovra_example"
  exchange_with_printer "$work/build-c/kovra_example_static"
  exchange_with_printer --no-files "$work/build-cpp/kovra_example_cpp"
  ;;

python)
  : "${PYTHON:?}"
  # The real interpreter, not a wrapper script that would start it.
  interpreter=$("$PYTHON" -c 'import sys; print(sys.executable)')
  preload=()
  case "$SANITIZE" in
    "") ;;
    *address*)
      # An instrumented library needs its runtime loaded first; the
      # interpreter's own allocations are not ours to check for leaks.
      preload=(env LD_PRELOAD="$("${C_COMPILER:-cc}" -print-file-name=libasan.so)"
               ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0)
      ;;
    *thread*)
      preload=(env LD_PRELOAD="$("${C_COMPILER:-cc}" -print-file-name=libtsan.so)")
      ;;
    *)
      echo "SKIP: a library built with -fsanitize=$SANITIZE is not loaded into python3 here"
      exit 77
      ;;
  esac
  # The package as the build makes it (with its generated constants); its
  # installation by pip is the python_package test's.
  if [ ! -f "$BUILD_DIR/python/src/kovra/_constants.py" ]; then
    echo "SKIP: this build makes no Python package (KOVRA_BUILD_BINDINGS=OFF)"
    exit 77
  fi
  export PYTHONPATH="$BUILD_DIR/python/src" PYTHONDONTWRITEBYTECODE=1
  # The README's Python example is valid Python (it names a real device, so
  # it is compiled, not run).
  doc_block "$SOURCE_DIR/README.md" "## Using it" python >"$work/readme_example.py"
  [ -s "$work/readme_example.py" ] || fail "no Python block in the README"
  "$interpreter" -c 'import sys; compile(open(sys.argv[1]).read(), sys.argv[1], "exec")' \
    "$work/readme_example.py" || fail "the README's Python example"
  exchange_with_printer "${preload[@]}" "$interpreter" "$SOURCE_DIR/examples/python/kovra_example.py" \
    --library "$PREFIX/$LIBDIR/libkovra.so.1"
  ;;

docs)
  guide="$PREFIX/share/doc/libkovra/docs/virtual-printer.md"
  export PATH="$PREFIX/bin:$PATH"
  out=$(run_block "$(doc_block "$guide" "## A first exchange")")
  echo "$out"
  grep -qx "Retorno do Enviar Dados: 1" <<<"$out" || fail "the first exchange sent nothing"
  grep -q "^Dados=72 69 76 76 79" <<<"$out" || fail "the first exchange got no echo"
  # The examples' block builds plain programs, which cannot link an
  # instrumented library; and its python3 loads libkovra.so.1 without help.
  if [ -n "$SANITIZE" ]; then
    echo "docs: passed (the examples' block is run only in builds without sanitizers)"
    exit 0
  fi
  : "${PYTHON:?}"
  mkdir -p "$work/python-bin"
  ln -s "$("$PYTHON" -c 'import sys; print(sys.executable)')" "$work/python-bin/python3"
  export PATH="$work/python-bin:$PATH" PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig" \
         LD_LIBRARY_PATH="$PREFIX/$LIBDIR" PYTHONPATH="$BUILD_DIR/python/src" \
         PYTHONDONTWRITEBYTECODE=1
  out=$(run_block "$(doc_block "$guide" "## The C, C++ and Python examples")")
  echo "$out"
  [ "$(grep -cx "reply (2 bytes): 4F 4B" <<<"$out")" -eq 3 ] || fail "not every example got its reply"
  ;;

deb)
  # Three packages in Debian's layout, installed together into a scratch
  # root, and an application built against what they installed there.
  cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" ||
    { cat "$work/cpack.log"; fail "cpack -G DEB"; }
  arch=$(dpkg --print-architecture)
  runtime="$work/package/libkovra1_${VERSION}_$arch.deb"
  dev="$work/package/libkovra-dev_${VERSION}_$arch.deb"
  tools="$work/package/kovra-tools_${VERSION}_$arch.deb"
  for deb in "$runtime" "$dev" "$tools"; do
    [ -f "$deb" ] || { ls "$work/package" >&2; fail "not built: $(basename "$deb")"; }
  done
  field() { dpkg-deb -f "$1" "$2"; }
  contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
  has() { grep -qx -- "$2" <<<"$(contents "$1")" || fail "not in $(basename "$1"): $2"; }
  lacks() { ! grep -q -- "$2" <<<"$(contents "$1")" || fail "in $(basename "$1"): $2"; }
  triplet=${LIBDIR#lib/}
  [ "$triplet" != "$LIBDIR" ] || triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  lib=/usr/lib/$triplet

  for deb in "$runtime" "$dev" "$tools"; do
    [ "$(field "$deb" Version)" = "$VERSION" ] || fail "version of $(basename "$deb")"
    [ -n "$(field "$deb" Maintainer)" ] || fail "no maintainer in $(basename "$deb")"
    package=$(field "$deb" Package)
    has "$deb" "/usr/share/doc/$package/copyright"
    has "$deb" "/usr/share/doc/$package/changelog.gz"
  done
  [ "$(field "$runtime" Section)" = libs ] || fail "section of libkovra1"
  [ "$(field "$dev" Section)" = libdevel ] || fail "section of libkovra-dev"
  grep -q "\blibc6\b" <<<"$(field "$runtime" Depends)" || fail "libkovra1 Depends lacks libc6"
  grep -q "\blibstdc++6\b" <<<"$(field "$runtime" Depends)" || fail "libkovra1 Depends lacks libstdc++6"
  grep -qx "libkovra1 (= $VERSION)" <<<"$(field "$dev" Depends | tr ',' '\n' | sed 's/^ *//')" ||
    fail "libkovra-dev does not depend on libkovra1 (= $VERSION): $(field "$dev" Depends)"

  # The runtime package: the library under its soname, in the multiarch directory, and no more.
  has "$runtime" "$lib/libkovra.so.$VERSION"
  has "$runtime" "$lib/libkovra.so.1"
  lacks "$runtime" "libkovra.so$"
  lacks "$runtime" "/usr/include"
  lacks "$runtime" "/usr/bin"
  dpkg-deb -e "$runtime" "$work/control"
  grep -q "^libkovra 1 libkovra1 (>= $VERSION)" "$work/control/shlibs" || fail "shlibs: $(cat "$work/control/shlibs")"
  grep -qx "activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"
  # The trigger does ldconfig's work: no maintainer script.
  for script in preinst postinst prerm postrm; do
    [ ! -e "$work/control/$script" ] || fail "libkovra1 has a $script: $(cat "$work/control/$script")"
  done
  for file in /usr/include/kovra.h /usr/include/kovra.hpp "$lib/libkovra.a" "$lib/libkovra.so" \
              "$lib/pkgconfig/kovra.pc" "$lib/cmake/Kovra/KovraConfig.cmake" \
              "$lib/cmake/Kovra/KovraTargets.cmake" /usr/share/doc/libkovra/README.md; do
    has "$dev" "$file"
  done
  lacks "$dev" "/usr/bin"
  has "$tools" /usr/bin/virtual_printer
  has "$tools" /usr/share/man/man1/virtual_printer.1.gz
  has "$tools" /usr/bin/trace_timeline
  has "$tools" /usr/share/man/man1/trace_timeline.1.gz
  for program in "${programs[@]}"; do
    has "$tools" "/usr/bin/$program"
    has "$tools" "/usr/share/man/man1/$program.1.gz"
  done
  lacks "$tools" "$lib"
  # Each package says in its own words what it holds.
  summaries=$(for deb in "$work"/package/*.deb; do field "$deb" Description | sed -n 1p; done)
  [ "$(sort -u <<<"$summaries" | wc -l)" -eq "$(wc -l <<<"$summaries")" ] ||
    fail "packages share a summary: $summaries"

  # The Java package, where a JDK was found: kovra.jar runs from it with the
  # class path its page gives (kovra.jar and Debian's jna.jar), as a user who
  # cannot write there.
  java_deb="$work/package/libkovra-java_${VERSION}_all.deb"
  if [ -f "$java_deb" ] && command -v java >/dev/null && [ -f /usr/share/java/jna.jar ]; then
    has "$java_deb" /usr/share/java/kovra.jar
    grep -q "\blibjna-java\b" <<<"$(field "$java_deb" Depends)" || fail "libkovra-java does not depend on libjna-java"
    root="$work/root"
    dpkg-deb -x "$runtime" "$root"
    dpkg-deb -x "$java_deb" "$root"
    printf 'public class Version {\n  public static void main(String[] a) {\n    System.out.println(kovra.Kovra.version());\n  }\n}\n' >"$work/Version.java"
    chmod -R a+rX "$work"
    run_as=()
    [ "$(id -u)" -ne 0 ] || run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
    out=$(cd / && "${run_as[@]}" java -Dkovra.library="$root$lib/libkovra.so.1" \
            -cp "$root/usr/share/java/kovra.jar:/usr/share/java/jna.jar" "$work/Version.java" 2>&1) ||
      fail "kovra.jar from libkovra-java: $out"
    [ "$out" = "$VERSION" ] || fail "kovra.jar from libkovra-java printed: $out"
    echo "libkovra-java: kovra.jar runs (version $out)"
  fi

  # The binaries carry Debian's hardening (cmake/KovraHardening.cmake):
  # stack protector, relocations read-only after a bind-now start-up, and
  # position-independent executables; lintian below sees _FORTIFY_SOURCE.
  if [ "${HARDENING:-OFF}" = ON ]; then
    dpkg-deb -x "$runtime" "$work/hardened"
    dpkg-deb -x "$tools" "$work/hardened"
    for binary in "$work/hardened$lib/libkovra.so.$VERSION" "$work"/hardened/usr/bin/*; do
      name=${binary#"$work/hardened"}
      readelf -lW "$binary" | grep -q GNU_RELRO || fail "$name: no relro"
      readelf -dW "$binary" | grep -Eq 'BIND_NOW|FLAGS_1.*\bNOW\b' || fail "$name: no bind now"
      symbols=$(nm -D "$binary")
      grep -q __stack_chk_fail <<<"$symbols" || fail "$name: no stack protector"
      case "$name" in
        /usr/bin/*) readelf -dW "$binary" | grep -q 'FLAGS_1.*\bPIE\b' || fail "$name: not PIE" ;;
      esac
    done
  fi

  # Lintian, when present, finds neither error nor warning in any of them,
  # and, in a hardened build, no hardening missing among its notes (the
  # instrumented builds package the same files: linted once, in the plain
  # build).
  debs=("$runtime" "$dev" "$tools")
  if [ -f "$java_deb" ]; then debs+=("$java_deb"); fi
  rejected='^[EW]:'
  [ "${HARDENING:-OFF}" != ON ] || rejected='^[EW]:|^I: .*hardening-'
  if [ -n "$SANITIZE" ]; then
    echo "lintian: run in the build without sanitizers"
  elif command -v lintian >/dev/null; then
    for deb in "${debs[@]}"; do
      verdict=$(lintian --display-info --tag-display-limit 0 "$deb" 2>&1) || true
      notes=$(grep '^I:' <<<"$verdict" | sed 's/^I: [^:]*: \([^ ]*\).*/\1/' | sort -u | paste -sd ' ') || true
      echo "lintian $(basename "$deb"): $(grep -c '^E:' <<<"$verdict") errors," \
           "$(grep -c '^W:' <<<"$verdict") warnings; notes: ${notes:-none}"
      if grep -Eq "$rejected" <<<"$verdict"; then
        echo "$verdict" >&2
        fail "lintian: $(basename "$deb") has errors, warnings or hardening missing"
      fi
    done
  else
    echo "lintian not installed: the packages were not linted"
  fi

  # Installed together into a scratch root, they build and run a consumer.
  root="$work/root"
  for deb in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done
  grep -qx "prefix=/usr" "$root$lib/pkgconfig/kovra.pc" || fail "kovra.pc prefix in the package"
  [ "$(readlink "$root$lib/libkovra.so")" = libkovra.so.1 ] || fail "libkovra.so does not point at libkovra.so.1"
  # The packaged kovra.pc names /usr; a sysroot makes pkg-config look under the scratch root.
  flags=$(PKG_CONFIG_LIBDIR="$root$lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" pkg-config --cflags --libs kovra) ||
    fail "pkg-config on the packaged kovra.pc"
  # shellcheck disable=SC2086
  "${C_COMPILER:-cc}" -std=c11 -Wall -Wextra -Werror $sanitize_flags -o "$work/deb_consumer" \
    "$SOURCE_DIR/examples/c/kovra_example.c" $flags || fail "building against the packages"
  grep -q "libkovra.so.1 => $root$lib/libkovra.so.1" <<<"$(LD_LIBRARY_PATH="$root$lib" ldd "$work/deb_consumer")" ||
    fail "the consumer does not load the packaged libkovra.so.1"
  PREFIX="$root/usr" exchange_with_printer env LD_LIBRARY_PATH="$root$lib" "$work/deb_consumer"
  # And through the packaged CMake package.
  cmake -S "$SOURCE_DIR/examples/c" -B "$work/build-deb" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_C_COMPILER="${C_COMPILER:-cc}" -DCMAKE_C_FLAGS="$sanitize_flags" >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "find_package(Kovra) on the packages"; }
  cmake --build "$work/build-deb" >"$work/build.log" || { cat "$work/build.log"; fail "building the C example on the packages"; }
  grep -q "libkovra.so.1 => $root$lib/libkovra.so.1" <<<"$(ldd "$work/build-deb/kovra_example")" ||
    fail "find_package(Kovra) does not link the packaged libkovra.so.1"
  ;;

*)
  fail "unknown step $step"
  ;;
esac
echo "$step: passed"
