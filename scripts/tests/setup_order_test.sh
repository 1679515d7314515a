#!/usr/bin/env bash
# `make test` on a machine without the fuzz build's compiler: the set-up asks apt for clang 19 and
# its runtime before any stage compiles, and nothing asks apt for anything later (the fuzz build
# runs beside the other stages' compiles, so an install there could replace headers under them).
#
# Runs scripts/ci_time.sh in a scratch copy of the scripts, the Makefile and the pins, with on
# PATH: a dpkg-query that hides the two packages, an apt-get (and sudo) that only records its
# calls, a make that runs the set-up stage for real and records the others, and a cmake that
# records the fuzz build. Needs no network and takes a few seconds: the copy borrows this
# checkout's RE2 archive and virtual environment, so the set-up finds them up to date.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
for need in "$root/.deps/re2/libre2.a.stamp" "$root/.venv/.morvel-requirements"; do
  [ -f "$need" ] || { echo "setup_order_test: $need is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
tree="$scratch/tree" fake="$scratch/bin" events="$scratch/events"
mkdir -p "$tree/.deps" "$fake" "$tree/probe/fuzz"
cp -r "$root/scripts" "$root/Makefile" "$root/requirements-dev.txt" "$tree/"
cp -r "$root/.deps/re2" "$tree/.deps/re2"
ln -s "$root/.venv" "$tree/.venv"
: > "$tree/probe/fuzz/probe_fuzz.cpp"
git -C "$tree" init -q
: > "$events"

real_make="$(command -v make)" real_dpkg_query="$(command -v dpkg-query)"
cat > "$fake/dpkg-query" <<EOF
#!/usr/bin/env bash
"$real_dpkg_query" "\$@" | grep -Ev '^(clang-19|libclang-rt-19-dev)( |:|\$)'
exit "\${PIPESTATUS[0]}"
EOF
cat > "$fake/apt-get" <<EOF
#!/usr/bin/env bash
echo "apt-get \$*" >> "$events"
EOF
cat > "$fake/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
cat > "$fake/make" <<EOF
#!/usr/bin/env bash
stage="\${@: -1}"
echo "stage \$stage" >> "$events"
if [ "\$stage" = deps ]; then exec "$real_make" "\$@"; fi
EOF
# The fuzz build: configure makes the build folder (its log is written there), build records.
cat > "$fake/cmake" <<EOF
#!/usr/bin/env bash
echo "cmake \$*" >> "$events"
while [ \$# -gt 0 ]; do
  if [ "\$1" = -B ]; then mkdir -p "\$2"; fi
  shift
done
EOF
chmod +x "$fake"/*

if ! PATH="$fake:$PATH" bash "$tree/scripts/ci_time.sh" > "$scratch/ci.log" 2>&1; then
  cat "$scratch/ci.log"
  echo "setup_order_test: the staged run failed" >&2
  exit 1
fi

fail() {
  echo "setup_order_test: $1; calls in order:" >&2
  cat "$events" >&2
  exit 1
}
# The line number of the first event matching a pattern (0 when none).
first() { grep -nE -m1 "$1" "$events" | cut -d: -f1 || true; }
install="$(first '^apt-get .*install')"
[ -n "$install" ] || fail "apt was never asked to install"
for p in clang-19 libclang-rt-19-dev; do
  sed -n "${install}p" "$events" | grep -qw -- "$p" || fail "the install does not ask for $p"
done
deps="$(first '^stage deps$')" after="$(first '^stage [^d]')" fuzz_cmake="$(first '^cmake ')"
[ -n "$deps" ] && [ "$deps" -lt "$install" ] || fail "apt was asked before the set-up stage"
[ -n "$after" ] && [ "$install" -lt "$after" ] || fail "apt was asked after the set-up stage"
[ -n "$fuzz_cmake" ] && [ "$install" -lt "$fuzz_cmake" ] || fail "the fuzz build began before apt was asked"
last_apt="$(grep -nE '^apt-get ' "$events" | tail -1 | cut -d: -f1)"
[ "$last_apt" -lt "$after" ] || fail "apt was asked again after the set-up"
[ "$(grep -cE '^apt-get .*install' "$events")" -eq 1 ] || fail "apt was asked to install more than once"
grep -q '^stage fuzz$' "$events" || fail "the run did not reach the fuzz stage"
[ -n "${SETUP_ORDER_DEBUG:-}" ] && cat "$events" "$scratch/ci.log"
echo "setup_order_test: apt asked for clang-19 and libclang-rt-19-dev in the set-up, before any build"
