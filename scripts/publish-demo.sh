#!/usr/bin/env bash
# Headless demo: builds the publisher, starts an nginx-rtmp server on
# 127.0.0.1 and broadcasts a moving test picture and a tone to it.
# Watch it while it runs with:  ffplay rtmp://127.0.0.1:$PORT/live/demo
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh >/dev/null
echo "Building the publisher (the first build takes a few minutes)..."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orbelle-publish >/dev/null

work=$(mktemp -d /tmp/orbelle-demo-XXXXXX)
port=${ORBELLE_DEMO_RTMP_PORT:-19350}
. scripts/demo-nginx.sh
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null || true' EXIT

url="rtmp://127.0.0.1:$port/live/demo"
echo "Publishing a test picture and tone to $url for ${ORBELLE_DEMO_SECONDS:-30} s."
echo "Watch it with:  ffplay $url"
build/tools/orbelle-publish/orbelle-publish --url "$url" --video test --audio test \
  --size 1280x720 --fps 30 --realtime --seconds "${ORBELLE_DEMO_SECONDS:-30}" 2>"$work/engine.log"
echo "The recording is $work/rec/demo.flv (play it with: ffplay $work/rec/demo.flv)"
