#!/usr/bin/env bash
# Installs what the build and the tests need: the Debian packages that are missing (one
# `apt-get update` first, only when something is missing) and the project's virtual
# environment .venv/ with the Python packages pinned in requirements-dev.txt.
# Then RE2's position-independent static archive in .deps/re2/ (see build_re2 below).
# Idempotent: with everything present it only asks dpkg, compares the stamps and returns.
# Extra Debian packages can be passed as arguments (the fuzz step passes clang and its runtime).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  cmake ninja-build make g++ pkg-config clang-format ccache time mold
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libzstd-dev zlib1g-dev libdeflate-dev libssl-dev libre2-dev libsnappy-dev
  dpkg-dev python3-six
  python3-dev python3-venv
  unicode-data libsqlite3-dev libabsl-dev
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

# RE2 as a static archive built position-independent, so that it can go into shared objects
# (the Python module): Debian's libre2.a is built for executables only. Built from Debian's own
# source of the installed libre2-dev, so it matches the headers in /usr/include/re2 that the
# build uses. The source comes through a private apt state under .deps/ (the suite the installed
# package came from, signatures checked by apt), leaving the machine's apt set-up untouched.
# The stamp holds the source version and the flags; a match skips everything. A copy is kept in
# the user's cache folder (as ccache keeps objects), so that another checkout on the machine takes
# it from there instead of fetching and compiling the same source again.
build_re2() {
  local deps="$root/.deps" out="$root/.deps/re2"
  local version flags="-O2 -fPIC -std=c++11"
  version="$(dpkg-query -W -f='${source:Version}' libre2-dev)"
  local want="re2 $version $flags"
  if [ -f "$out/libre2.a" ] && [ "$(cat "$out/libre2.a.stamp" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  local cache
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/morvel/re2-$(echo "$want" | sha256sum | cut -c1-16)"
  if [ -f "$cache/libre2.a" ] && [ "$(cat "$cache/libre2.a.stamp" 2>/dev/null)" = "$want" ]; then
    mkdir -p "$out"
    rm -f "$out/libre2.a.stamp"
    cp "$cache/libre2.a" "$out/libre2.a"
    echo "$want" > "$out/libre2.a.stamp"
    return 0
  fi
  echo "install-deps: building RE2 $version position-independent into $out"
  local binary origin uri suite keyring work
  binary="$(dpkg-query -W -f='${Version}' libre2-dev)"
  # "libre2-dev | VERSION | URI SUITE/COMPONENT ARCH Packages" for the installed version.
  origin="$(apt-cache madison libre2-dev | awk -F' [|] ' -v v="$binary" '$2 == v {print $3; exit}')"
  uri="${origin%% *}"
  suite="$(echo "$origin" | awk '{print $2}')"
  if [ -z "$uri" ] || [ -z "$suite" ]; then
    echo "install-deps: no apt source offers libre2-dev $binary" >&2
    return 1
  fi
  keyring=""
  if [ -f /usr/share/keyrings/debian-archive-keyring.gpg ]; then
    keyring="[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
  fi
  mkdir -p "$deps"
  work="$(mktemp -d "$deps/re2-build.XXXXXX")"
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
  echo "deb-src $keyring$uri ${suite%%/*} ${suite#*/}" > "$work/apt/sources.list"
  local apt=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
    -o APT::Sandbox::User="$(id -un)")
  apt-get "${apt[@]}" -qq update
  (cd "$work/src" && apt-get "${apt[@]}" -qq --download-only source "re2=$version" >/dev/null)
  # apt has checked the files against the signed index; dpkg-source checks them against the
  # .dsc and says that it has no key for the uploader's signature, so its words show on failure.
  if ! dpkg-source -x "$work/src"/re2_*.dsc "$work/src/re2" >"$work/extract.log" 2>&1; then
    cat "$work/extract.log" >&2
    return 1
  fi
  # Debian drops the generated Unicode and Perl tables from the source and makes them at build
  # time from the unicode-data package, as here (Debian's python3, which has six).
  (
    cd "$work/src/re2"
    perl re2/make_perl_groups.pl > re2/perl_groups.cc
    /usr/bin/python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc
    /usr/bin/python3 re2/make_unicode_groups.py > re2/unicode_groups.cc
    local cxx="g++"
    if command -v ccache >/dev/null; then cxx="ccache g++"; fi
    make -s -j "${JOBS:-4}" obj/libre2.a CXX="$cxx" CXXFLAGS="$flags" ARFLAGS=rsc >/dev/null
  )
  mkdir -p "$out"
  rm -f "$out/libre2.a.stamp"
  mv "$work/src/re2/obj/libre2.a" "$out/libre2.a"
  echo "$want" > "$out/libre2.a.stamp"
  rm -rf "$work"
  # The cached copy is written under another name and moved into place, so that a checkout
  # reading it at the same time sees all of it or nothing; a cache that cannot be written is
  # only a lost shortcut.
  if mkdir -p "$cache" 2>/dev/null && cp "$out/libre2.a" "$cache/libre2.a.$$" 2>/dev/null; then
    mv "$cache/libre2.a.$$" "$cache/libre2.a" && echo "$want" > "$cache/libre2.a.stamp" || true
  fi
}
build_re2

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
