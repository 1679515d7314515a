#!/bin/sh
# Compiles a precompiled header after removing the old one. With the old .gch beside
# the header it names, ccache preprocesses down to that .gch and keys the new header by it alone,
# not by the headers inside; another build that had the same .gch and other headers then gets
# this one back (stale declarations, "redefinition" errors). Without it, the key is every header.
prev=""
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$arg" in *.gch) rm -f "$arg" ;; esac
  fi
  prev="$arg"
done
exec "$@"
