#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs bindings/python into a fresh venv and runs its tests there.
#
# Environment (set by ctest, tests/python/CMakeLists.txt): SOURCE_DIR
# PACKAGE_DIR (the package with its generated constants, build/python) VENV_DIR
# KOVRA_LIBRARY VIRTUAL_PRINTER KOVRA_EXPECTED_VERSION; PYTHON to choose the
# interpreter; PYTEST_ARGS for more pytest options (-s shows the times measured).
set -euo pipefail
: "${SOURCE_DIR:?}" "${PACKAGE_DIR:?}" "${VENV_DIR:?}" "${KOVRA_LIBRARY:?}" "${VIRTUAL_PRINTER:?}"

# The system's python3 first: its Debian packages (scripts/install-deps.sh)
# bring venv, setuptools, wheel and pytest, while another python3 earlier on
# PATH (pyenv, a venv) may lack them.
needs='import venv, ensurepip, setuptools, wheel, pytest'
python=""
for candidate in ${PYTHON:-} /usr/bin/python3 "$(command -v python3 || true)"; do
  if [ -n "$candidate" ] && "$candidate" -c "$needs" 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "SKIP: no python3 here has venv, ensurepip, setuptools, wheel and pytest" \
       "(scripts/install-deps.sh installs them from Debian's packages)"
  exit 77
fi
echo "python: $python ($("$python" --version 2>&1))"

rm -rf "$VENV_DIR"
# The system's site packages give the venv setuptools and pytest offline.
"$python" -m venv --system-site-packages "$VENV_DIR"
# pip builds in the directory it is given: a copy keeps the source tree clean.
cp -R "$PACKAGE_DIR" "$VENV_DIR/package"
"$VENV_DIR/bin/python" -m pip install --quiet --no-build-isolation --no-index \
  --disable-pip-version-check "$VENV_DIR/package"

# Run from outside the source tree, so that the installed package is the one
# imported.
cd "$VENV_DIR"
export PYTHONDONTWRITEBYTECODE=1
exec "$VENV_DIR/bin/python" -m pytest -p no:cacheprovider -q ${PYTEST_ARGS:-} "$SOURCE_DIR/tests/python"
