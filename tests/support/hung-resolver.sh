#!/usr/bin/env bash
# Runs a test program under a resolver that never answers: in a private mount
# namespace /etc/resolv.conf names 127.0.0.2, where the test keeps a UDP
# socket that reads the queries and answers none. ORBELLE_HUNG_RESOLVER tells
# the test that address. The namespace's hosts file also gives one name two
# addresses, the first unreachable (ORBELLE_TWO_ADDRESSES names it). A private mount namespace needs root (CI runs as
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
# A name with two addresses, which the hosts file answers without the
# resolver: the first, where nothing listens, sorted first on purpose (the
# usual table, plus that one address above all).
{ cat /etc/hosts; printf '127.0.0.3 two-addresses.test\n127.0.0.1 two-addresses.test\n'; } \
  >"$dir/hosts"
printf '%s\n' 'precedence ::1/128 50' 'precedence ::/0 40' 'precedence 2002::/16 30' \
  'precedence ::/96 20' 'precedence ::ffff:127.0.0.3/128 100' 'precedence ::ffff:0:0/96 10' \
  >"$dir/gai.conf"
status=0
unshare -m -- sh -c 'mount --bind "$1/resolv.conf" /etc/resolv.conf &&
  mount --bind "$1/hosts" /etc/hosts &&
  { [ ! -e /etc/gai.conf ] || mount --bind "$1/gai.conf" /etc/gai.conf; } &&
  shift && exec "$@"' \
  sh "$dir" env ORBELLE_HUNG_RESOLVER=127.0.0.2 ORBELLE_TWO_ADDRESSES=two-addresses.test "$@" ||
  status=$?
exit "$status"
