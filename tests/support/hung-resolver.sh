#!/usr/bin/env bash
# Runs a test program under a resolver that never answers: in a private mount
# namespace /etc/resolv.conf names 127.0.0.2, where the test keeps a UDP
# socket that reads the queries and answers none. ORBELLE_HUNG_RESOLVER tells
# the test that address. A private mount namespace needs root (CI runs as
# root); where there is none the test is skipped (status 77).
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "A private mount namespace is not available here: skipped."
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Long enough that a wait for it could not pass for anything else.
printf 'nameserver 127.0.0.2\noptions timeout:30 attempts:3\n' >"$dir/resolv.conf"
status=0
unshare -m -- sh -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' \
  sh "$dir/resolv.conf" env ORBELLE_HUNG_RESOLVER=127.0.0.2 "$@" || status=$?
exit "$status"
