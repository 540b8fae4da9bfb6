#!/usr/bin/env bash
# Headless demo: builds the publisher, starts an nginx-rtmp server on
# 127.0.0.1 and broadcasts a moving test picture and a tone to it.
# Watch it while it runs with:  ffplay rtmp://127.0.0.1:$PORT/live/demo
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orbelle-publish >/dev/null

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
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done

url="rtmp://127.0.0.1:$port/live/demo"
echo "Publishing a test picture and tone to $url for ${ORBELLE_DEMO_SECONDS:-30} s."
echo "Watch it with:  ffplay $url"
build/tools/orbelle-publish/orbelle-publish --url "$url" --video test --audio test \
  --size 1280x720 --fps 30 --realtime --seconds "${ORBELLE_DEMO_SECONDS:-30}" 2>"$work/engine.log"
echo "The recording is $work/rec/demo.flv (play it with: ffplay $work/rec/demo.flv)"
