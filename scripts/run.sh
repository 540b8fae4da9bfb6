#!/usr/bin/env bash
# Installs the packages that are missing, builds what is missing and
# launches ORBELLE with the built-in test sources (a moving test pattern and
# a test tone) beside any real camera and microphone, a local stand-in of the
# live-streaming service and a local nginx-rtmp server on 127.0.0.1 to
# publish to. Without a display it runs the headless broadcast demo instead
# and says how to open the window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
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
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orbelle orbelle-service >/dev/null

work=$(mktemp -d /tmp/orbelle-demo-XXXXXX)
port=${ORBELLE_DEMO_RTMP_PORT:-19350}
http_port=${ORBELLE_DEMO_HTTP_PORT:-8480}
. scripts/demo-nginx.sh
build/tools/orbelle-service/orbelle-service --accounts tools/orbelle-service/demo-accounts.json \
  --port "$http_port" --rtmp-port "$port" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
trap 'kill $nginx_pid $service_pid 2>/dev/null; wait $nginx_pid $service_pid 2>/dev/null || true' EXIT

cat <<TXT
Sign in as  demo@127.0.0.1:$http_port  with the password  demo
(or wowza@127.0.0.1:$http_port / wowza for a server with an instance).
Choose "Test Pattern" and "Test Tone", press start, and watch the broadcast with
  ffplay rtmp://127.0.0.1:$port/live/demo_1001
Recordings are kept in $work/rec.
TXT
ORBELLE_TEST_SOURCES=1 build/app/ui/orbelle
