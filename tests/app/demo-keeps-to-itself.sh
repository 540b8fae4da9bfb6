#!/usr/bin/env bash
# scripts/run.sh's demo leaves the user's own settings and remembered password
# alone. Runs inside `private-session.sh keyring`, whose throwaway home,
# settings folder and unlocked keyring stand for the user's own; the demo is
# started on Qt's offscreen platform and quit after a moment.
#   demo-keeps-to-itself.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2

fail() { echo "FAIL: $*" >&2; [ -f "$HOME/run.out" ] && cat "$HOME/run.out" >&2; exit 1; }

# The user's own remembered sign-in: the settings file and the keyring item.
user_settings="$XDG_CONFIG_HOME/orbelle/Settings.plist"
mkdir -p "$(dirname "$user_settings")"
cat >"$user_settings" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>username</key><string>me@example.org</string><key>remember</key><string>1</string></dict></plist>
PLIST
cp "$user_settings" "$HOME/settings-before"
printf users-own-password | secret-tool store --label="ORBELLE sign-in for me@example.org" \
  xdg:schema org.orbelle.SignIn user me@example.org
[ "$(secret-tool lookup xdg:schema org.orbelle.SignIn user me@example.org)" = users-own-password ] ||
  fail "the user's item could not be made"

# Two ports nobody listens on, for the demo's service and nginx.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$(shuf -i 20000-39999 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  return 1
}
http_port=$(free_port)
rtmp_port=$(free_port)

demo="$HOME/demo"
ORBELLE_BUILD_DIR="$build" ORBELLE_DEMO_DIR="$demo" ORBELLE_DEMO_SMOKE=1 \
  ORBELLE_DEMO_HTTP_PORT="$http_port" ORBELLE_DEMO_RTMP_PORT="$rtmp_port" \
  timeout 600 bash "$src/scripts/run.sh" >"$HOME/run.out" 2>&1 || fail "the demo ended with status $?"

cmp -s "$user_settings" "$HOME/settings-before" || fail "the user's Settings.plist changed"
[ "$(secret-tool lookup xdg:schema org.orbelle.SignIn user me@example.org)" = users-own-password ] ||
  fail "the user's remembered password is gone from the user's keyring"
# The demo quit as the program quits and saved into its own folder, with a
# keyring of its own beside it.
[ -f "$demo/config/orbelle/Settings.plist" ] || fail "the demo saved no settings in $demo"
ls "$demo"/data/keyrings/*.keyring >/dev/null 2>&1 || fail "the demo made no keyring of its own in $demo"
grep -qF "The demo's settings live in $demo/config/orbelle/Settings.plist" "$HOME/run.out" ||
  fail "the demo does not say where its settings live"
echo "The demo kept to $demo."
