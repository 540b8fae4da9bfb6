# Sourced by the demo scripts: starts nginx with its rtmp module on
# 127.0.0.1:$port, recording into $work/rec, and sets nginx_pid.
# Expects $work (a fresh folder) and $port.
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
# Not after a `cd dir &&`: $! must be nginx itself, so the trap can stop it.
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
