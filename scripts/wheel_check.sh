#!/usr/bin/env bash
# Usage: scripts/wheel_check.sh WHEEL [UNREPAIRED_WHEEL]
# Installs WHEEL (from `make wheel`) into a fresh virtual environment and runs the README's quick
# start there as another machine would: in a mount namespace of its own (root only), the shared
# libraries that the build's Debian -dev packages bring (fmt, zstd, libdeflate, snappy, RE2,
# Abseil) are replaced by empty files, so the loader can take them only from the wheel. Prints
# where each library the module loaded came from. With UNREPAIRED_WHEEL (the wheel before
# auditwheel, build/wheel-raw/), the same run of that one must fail, which shows the hiding bites.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
wheel="$(realpath "$1")"
unrepaired="${2:+$(realpath "$2")}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The quick start, as the README shows it.
"$root/.venv/bin/python" - "$root/README.md" "$scratch/shown.txt" > "$scratch/quick_start.py" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
section = text[text.index("\n## Quick start\n"):]
section = section[: section.find("\n## ", 1)]
print(re.search(r"```python\n(.*?)```", section, re.S).group(1))
open(sys.argv[2], "w").write(re.search(r"```text\n(.*?)```", section, re.S).group(1))
print("""
import os
libs = sorted({l.split()[-1] for l in open("/proc/self/maps") if ".so" in l})
def names(where):
    return " ".join(os.path.basename(l) for l in libs if where(l)) or "none"
print("from the wheel:", names(lambda l: "/morvel.libs/" in l or "_morvel" in l))
print("from pyarrow:", names(lambda l: "/pyarrow/" in l))
print("from the system:", names(lambda l: l.startswith(("/usr/", "/lib"))))
""")
EOF

mapfile -t hidden < <(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f \
  \( -name 'libfmt.so*' -o -name 'libzstd.so*' -o -name 'libdeflate.so*' -o -name 'libsnappy.so*' \
     -o -name 'libre2.so*' -o -name 'libabsl_*.so*' \))

# run_hidden VENV: the quick start in VENV with the libraries above hidden.
run_hidden() {
  local venv="$1"
  if [ -n "$no_namespace" ]; then
    (cd "$scratch" && env -u LD_LIBRARY_PATH -u LD_PRELOAD -u PYTHONPATH "$venv/bin/python" quick_start.py)
    return
  fi
  env -u LD_LIBRARY_PATH -u LD_PRELOAD -u PYTHONPATH unshare -m bash -c '
    venv="$1"; script="$2"; shift 2
    for f in "$@"; do mount --bind /dev/null "$f"; done
    cd "$(mktemp -d)" && "$venv/bin/python" "$script"' _ "$venv" "$scratch/quick_start.py" "${hidden[@]}"
}

install() {
  python3 -m venv "$1"
  if ! "$1/bin/python" -m pip install -q --disable-pip-version-check "$2" > "$scratch/pip.log" 2>&1; then
    cat "$scratch/pip.log"
    exit 1
  fi
}

no_namespace=""
if ! unshare -m true 2>/dev/null; then
  no_namespace=1 unrepaired=""
  echo "wheel_check: no mount namespace here (not root?): the libraries stay visible"
else
  echo "wheel_check: hiding ${#hidden[@]} libraries of the -dev packages, e.g. ${hidden[0]}"
fi
install "$scratch/venv" "$wheel"
# Everything goes into site-packages: nothing into the environment's own folders (a .data/ part).
outside="$("$root/.venv/bin/python" -c 'import sys, zipfile
print(" ".join(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if ".data/" in n))' "$wheel")"
if [ -n "$outside" ]; then
  echo "wheel_check: the wheel installs outside site-packages: $outside" >&2
  exit 1
fi
echo "wheel_check: $(basename "$wheel") in a fresh venv, quick start:"
run_hidden "$scratch/venv" | tee "$scratch/ran.txt"
lines="$(wc -l < "$scratch/shown.txt")"
if ! head -n "$lines" "$scratch/ran.txt" | cmp -s - "$scratch/shown.txt"; then
  echo "wheel_check: the quick start did not print what the README shows" >&2
  exit 1
fi
if [ -n "$unrepaired" ]; then
  install "$scratch/venv-unrepaired" "$unrepaired"
  if run_hidden "$scratch/venv-unrepaired" > "$scratch/unrepaired.log" 2>&1; then
    echo "wheel_check: the unrepaired wheel ran with the libraries hidden: the check proves nothing" >&2
    exit 1
  fi
  echo "wheel_check: the unrepaired wheel fails the same run: $(grep -m1 -o 'ImportError.*' "$scratch/unrepaired.log")"
fi
