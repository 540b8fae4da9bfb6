#!/usr/bin/env bash
# Installs the packages that are missing, builds what is missing and
# launches ORBELLE with the built-in test sources (a moving test pattern and
# a test tone) beside any real camera and microphone, a local stand-in of the
# live-streaming service and a local nginx-rtmp server on 127.0.0.1 to
# publish to. Without a display it runs the headless broadcast demo instead
# and says how to open the window.
#
# The demo keeps its settings and its remembered password apart from the
# user's own: a settings folder of its own (ORBELLE_DEMO_DIR, by default
# build/demo) and a keyring of its own, served on a private D-Bus session,
# so that "Remember me" for a demo account never replaces the user's
# remembered account and password.
#
# ORBELLE_DEMO_SMOKE=SECONDS starts the window demo on Qt's offscreen platform
# (no display needed) and quits it after SECONDS, as a check that the demo
# starts and ends. ORBELLE_BUILD_DIR names the build folder (build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ORBELLE_BUILD_DIR:-build}
smoke=${ORBELLE_DEMO_SMOKE:-}

bash scripts/install-deps.sh

if [ -z "$smoke" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running the headless broadcast demo (scripts/publish-demo.sh) instead."
  bash scripts/publish-demo.sh
  cat <<TXT

ORBELLE itself is a desktop application. To open its window, run
  scripts/run.sh
on a desktop, or here under a virtual display (installed above):
  xvfb-run -a scripts/run.sh
TXT
  exit 0
fi

echo "Building ORBELLE (the first build takes a few minutes)..."
# A folder configured before keeps its own configuration.
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target orbelle orbelle-service >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/orbelle-demo-XXXXXX")
port=${ORBELLE_DEMO_RTMP_PORT:-19350}
http_port=${ORBELLE_DEMO_HTTP_PORT:-8480}
. scripts/demo-nginx.sh
"$build"/tools/orbelle-service/orbelle-service --accounts tools/orbelle-service/demo-accounts.json \
  --port "$http_port" --rtmp-port "$port" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
trap 'kill $nginx_pid $service_pid 2>/dev/null; wait $nginx_pid $service_pid 2>/dev/null || true' EXIT

# The demo's own settings folder and keyring. The keyring daemon gets a
# runtime folder of its own too: in the user's, it would find the user's
# running keyring and hand the demo's password to that one.
demo=${ORBELLE_DEMO_DIR:-$root/$build/demo}
mkdir -p "$demo/config" "$demo/data" "$work/keyring-runtime"
chmod 700 "$demo" "$work/keyring-runtime"
demo=$(cd "$demo" && pwd)

cat <<TXT
Sign in as  demo@127.0.0.1:$http_port  with the password  demo
(or wowza@127.0.0.1:$http_port / wowza for a server with an instance).
Choose "Test Pattern" and "Test Tone", press start, and watch the broadcast with
  ffplay rtmp://127.0.0.1:$port/live/demo_1001
Recordings are kept in $work/rec.
The demo's settings live in $demo/config/orbelle/Settings.plist and its
remembered password in a keyring of its own in $demo/data/keyrings; your own
settings and keyring are left alone.
TXT

if [ -n "$smoke" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
# The display and the sound server stay the user's; the settings, the
# keyring and the session bus are the demo's.
XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" ORBELLE_TEST_SOURCES=1 \
  dbus-run-session -- sh -ec '
    printf demo-keyring | XDG_RUNTIME_DIR="$1" GNOME_KEYRING_CONTROL= \
      gnome-keyring-daemon --unlock --components=secrets >/dev/null
    shift
    if [ -z "$ORBELLE_DEMO_SMOKE" ]; then exec "$@"; fi
    "$@" & app=$!
    # Once the program catches SIGTERM (bit 15 of SigCgt), a TERM quits it
    # the way its own Quit does; before, it would only kill it.
    tries=0
    until [ $(( 0x$(awk "/^SigCgt/ { print \$2 }" /proc/$app/status) & 0x4000 )) -ne 0 ]; do
      tries=$((tries + 1)); [ $tries -lt 1200 ] || { kill "$app"; exit 1; }
      sleep 0.1
    done
    sleep "$ORBELLE_DEMO_SMOKE"
    kill -TERM "$app"
    wait "$app"' sh "$work/keyring-runtime" "$build/app/ui/orbelle"
