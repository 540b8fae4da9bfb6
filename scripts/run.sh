#!/usr/bin/env bash
# Builds what is missing and launches ORBELLE with the built-in test sources
# (a moving test pattern and a test tone) beside any real camera and
# microphone, and a local nginx-rtmp server on 127.0.0.1 to publish to.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: ORBELLE is a desktop application. Run it under a virtual one:"
  echo "  xvfb-run -a scripts/run.sh"
  echo "or try the headless publisher: scripts/publish-demo.sh"
  exit 1
fi

bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orbelle >/dev/null

work=$(mktemp -d /tmp/orbelle-demo-XXXXXX)
port=${ORBELLE_DEMO_RTMP_PORT:-19350}
mkdir -p "$work/rec" && chmod 777 "$work/rec"
cat > "$work/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; worker_processes 1;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
error_log $work/error.log info; pid $work/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; chunk_size 4096;
  application live { live on; record all; record_path $work/rec; }
  application live/inst1 { live on; record all; record_path $work/rec; } } }
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null || true' EXIT

echo "RTMP server: rtmp://127.0.0.1:$port/live/ (recordings in $work/rec)"
ORBELLE_TEST_SOURCES=1 build/app/orbelle
