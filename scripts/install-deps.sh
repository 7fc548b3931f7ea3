#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# the machine lacks. Does nothing when all is there.
set -euo pipefail

missing=()
# Tools count when the command is there, whichever package brought it.
for pair in cmake:cmake make:make ninja:ninja-build g++:g++ clang++:clang pkg-config:pkg-config \
            python3:python3 unshare:util-linux dpkg-shlibdeps:dpkg-dev file:file \
            javac:default-jdk-headless fpc:fp-compiler; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
done
# Libraries, the Python pieces that the package's test uses from the
# system's python3 (venv, offline build, pytest), JNA and JUnit 5 for the
# Java binding and Free Pascal's FCL (TProcess) for the Pascal binding's
# test count when their package is installed.
for package in libgtest-dev libclang-rt-14-dev python3-venv python3-setuptools python3-wheel \
               python3-pytest libjna-java junit5 fp-units-fcl; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
