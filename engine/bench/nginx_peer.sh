# Sourced by the HTTP benches: nginx as the peer that sends the engine's bytes from files.
#   start_nginx_peer WORK ROOT PORT CPUS CONTENT_TYPE [WORKERS]
# writes WORK/nginx/nginx.conf serving ROOT on 127.0.0.1:PORT, starts nginx on CPUS in the
# background and sets nginx_pid. check_nginx_peer URL_PATH FILE fails the bench unless
# nginx sends FILE's very bytes at URL_PATH: a peer that sends anything else (an error page)
# would make every figure beside it meaningless. free_ports N prints N different loopback
# ports that nothing holds, for the bench's servers: ports of their own, never one that a
# window or another bench may be listening on.
free_ports() {
    python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}
start_nginx_peer() {
    local work=$1 root=$2 port=$3 cpus=$4 type=$5 workers=${6:-auto}
    mkdir -p "$work/nginx"
    # Started as root, nginx reads as an unprivileged worker: the folders on the way to the
    # files (a mktemp folder is private) and the files must be readable to it.
    chmod 755 "$work"
    chmod -R a+rX "$root"
    cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port;
        root $root;
        default_type $type;
    }
}
EOF
    taskset -c "$cpus" /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
    nginx_pid=$!
    nginx_port=$port
    local _
    for _ in $(seq 1 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
        sleep 0.05
    done
    echo "nginx did not start; see $work/nginx/error.log" >&2
    exit 1
}

check_nginx_peer() {
    curl -sf "http://127.0.0.1:$nginx_port$1" | cmp -s - "$2" ||
        { echo "nginx does not send the engine's bytes at $1" >&2; exit 1; }
}
