#!/usr/bin/env bash
# Usage: scripts/build-re2.sh OUT
# Makes OUT/libre2.a, RE2 as a static archive built position-independent (see below). Run by
# scripts/install-deps.sh into .deps/re2/, and by the CMake configure into the build tree when
# .deps/ has no archive, so that `pip install .` from a clean clone needs no step before it.
# Needs from the machine: libre2-dev, dpkg-dev, unicode-data, perl, Debian's python3 with six,
# g++ and make (scripts/install-deps.sh installs them), and Debian's source archive on the network.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 OUT" >&2
  exit 2
fi

# RE2 as a static archive built position-independent, so that it can go into shared objects
# (the Python module): Debian's libre2.a is built for executables only. Built from Debian's own
# source of the installed libre2-dev, so it matches the headers in /usr/include/re2 that the
# build uses. The source comes through a private apt state beside OUT (the suite the installed
# package came from, signatures checked by apt), leaving the machine's apt set-up untouched.
# The stamp holds the source version and the flags; a match skips everything. A copy is kept in
# the user's cache folder (as ccache keeps objects), so that another checkout on the machine takes
# it from there instead of fetching and compiling the same source again.
build_re2() {
  local out="$1" deps
  deps="$(dirname "$out")"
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
  echo "build-re2: building RE2 $version position-independent into $out"
  local binary origin uri suite keyring work
  binary="$(dpkg-query -W -f='${Version}' libre2-dev)"
  # "libre2-dev | VERSION | URI SUITE/COMPONENT ARCH Packages" for the installed version.
  origin="$(apt-cache madison libre2-dev | awk -F' [|] ' -v v="$binary" '$2 == v {print $3; exit}')"
  uri="${origin%% *}"
  suite="$(echo "$origin" | awk '{print $2}')"
  if [ -z "$uri" ] || [ -z "$suite" ]; then
    echo "build-re2: no apt source offers libre2-dev $binary" >&2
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
build_re2 "$(realpath -m "$1")"
