#!/usr/bin/env bash
# Installs the packages that are missing, builds ORBELLE and runs every
# test. Then builds the engine again under AddressSanitizer and
# ThreadSanitizer, and the capture layer under ThreadSanitizer, and runs
# their tests without widgets there too (ORBELLE_SKIP_SANITIZERS=1 skips
# that part).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ "${ORBELLE_SKIP_SANITIZERS:-0}" != 1 ]; then
  for san in address thread; do
    cmake -S . -B "build-$san" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBELLE_SANITIZE=$san >/dev/null
    # The engine, and the capture layer and Broadcast without widgets.
    cmake --build "build-$san" -j "$jobs" --target engine_tests capture_tests \
      capture_broadcast_tests capture_pulse_tests capture_publish_tests capture_recording_disk_tests
    (cd "build-$san" && ctest --output-on-failure -L engine --timeout 900)
    (cd "build-$san" && ctest --output-on-failure -L sanitize -j "$jobs" --timeout 900)
  done
fi
