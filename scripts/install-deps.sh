#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, from Debian's packages, whatever the machine lacks and is needed:
#   scripts/install-deps.sh          for the build and every test
#   scripts/install-deps.sh --demo   for the quick-start demo only (a
#                                    compiler, CMake, Ninja)
# Does nothing when all is there. apt's output goes to a log file, shown
# only when the installation fails.
set -euo pipefail

demo=no
[ "${1:-}" = --demo ] && demo=yes

missing=()
# Tools count when the command is there, whichever package brought it.
tools=(cmake:cmake ninja:ninja-build g++:g++)
if [ "$demo" = no ]; then
  tools+=(make:make clang++:clang pkg-config:pkg-config python3:python3 unshare:util-linux
          dpkg-shlibdeps:dpkg-dev file:file lintian:lintian
          javac:default-jdk-headless fpc:fp-compiler chromium:chromium)
fi
for pair in "${tools[@]}"; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
done
# Libraries, the Python pieces that the package's test uses from the
# system's python3 (venv, offline build, pytest), JNA and JUnit 5 for the
# Java binding and Free Pascal's FCL (TProcess) for the Pascal binding's
# test count when their package is installed.
packages=()
if [ "$demo" = no ]; then
  packages+=(libgtest-dev libclang-rt-14-dev python3-venv python3-setuptools python3-wheel python3-pytest
            libjna-java junit5 fp-units-fcl)
fi
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

log=$(mktemp "${TMPDIR:-/tmp}/kovra-install-deps.XXXXXX")
echo "Installing from Debian: ${missing[*]} (apt's output in $log)"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! { $SUDO apt-get update -qq &&
       $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "Installing ${missing[*]} failed; apt's output is above and in $log." >&2
  exit 1
fi
rm -f "$log"
echo "    done"
