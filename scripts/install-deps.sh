#!/usr/bin/env bash
# Installs what the build and the tests need: the Debian packages that are missing (one
# `apt-get update` first, only when something is missing) and the project's virtual
# environment .venv/ with the Python packages pinned in requirements-dev.txt.
# Then RE2's position-independent static archive in .deps/re2/ (scripts/build-re2.sh).
# Idempotent: with everything present it only asks dpkg, compares the stamps and returns.
# Every package any stage of `make test` needs is here, the fuzz build's clang among them: the set-up
# runs before the first compile, and nothing installs later (an upgrade that apt pulls in, such as
# libc6-dev's headers, must not land under a running compile). Extra Debian packages can be passed
# as arguments.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  cmake ninja-build make g++ pkg-config clang-format ccache time mold
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libzstd-dev zlib1g-dev libdeflate-dev libssl-dev libre2-dev libsnappy-dev
  dpkg-dev python3-six
  python3-dev python3-venv
  unicode-data libsqlite3-dev libabsl-dev
  # The fuzz targets' compiler and its libFuzzer and sanitizer runtimes (clang 19 reads
  # libstdc++ 12's <expected>, which the whole tree uses; clang 14 cannot).
  clang-19 libclang-rt-19-dev
)
if [ "$#" -gt 0 ]; then packages+=("$@"); fi

# One query for the whole list (one per package cost more than the rest of a second run).
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# RE2's position-independent static archive (scripts/build-re2.sh; the build makes it itself
# when .deps/ has none, so this only makes it early and in the checkout's usual place).
bash "$root/scripts/build-re2.sh" "$root/.deps/re2"

# The virtual environment: made from the machine's python3 (3.11 or newer) and filled from
# requirements-dev.txt. The stamp holds the requirements' checksum and the base interpreter,
# so a second run does nothing and a changed pin or interpreter reinstalls.
venv="$root/.venv"
stamp="$venv/.morvel-requirements"
base="${MORVEL_BASE_PYTHON:-$(command -v python3)}"
base_real="$("$base" -c 'import os, sys; print(os.path.realpath(sys.executable))')"
want="$(sha256sum "$root/requirements-dev.txt" | cut -d' ' -f1) $base_real"
if [ -x "$venv/bin/python" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

if ! "$base" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
  echo "install-deps: $base is older than Python 3.11" >&2
  exit 1
fi
echo "install-deps: filling $venv from requirements-dev.txt"
rm -f "$stamp"
have_base="$("$venv/bin/python" -c 'import os, sys; print(os.path.realpath(sys._base_executable))' \
  2>/dev/null || true)"
# Bytecode is left to the first import (pip compiling every module of pyarrow, polars and the
# rest, most of which nothing here imports, was a third of a fresh set-up); venv's own pip
# bootstrap compiles too, so pip is installed without it from the wheel that ensurepip carries.
if [ "$have_base" != "$base_real" ]; then
  "$base" -m venv --clear --without-pip "$venv"
fi
if ! "$venv/bin/python" -c 'import pip' 2>/dev/null; then
  pip_wheel="$("$venv/bin/python" - <<'EOF'
import glob, os, ensurepip
here = os.path.join(os.path.dirname(ensurepip.__file__), "_bundled")
found = sorted(glob.glob(os.path.join(here, "pip-*.whl"))) or sorted(
    glob.glob("/usr/share/python-wheels/pip-*.whl"))
print(found[-1] if found else "")
EOF
)"
  if [ -n "$pip_wheel" ]; then
    "$venv/bin/python" "$pip_wheel/pip" install -q --no-compile --no-index \
      --disable-pip-version-check "$pip_wheel"
  else
    "$venv/bin/python" -m ensurepip -q
  fi
fi
"$venv/bin/python" -m pip install -q --no-compile --disable-pip-version-check \
  -r "$root/requirements-dev.txt"
echo "$want" > "$stamp"
