# Sourced by the HTTP benches: the engine under test, on a data folder of its own.
# The bench sets engine (the program), engine_cpus, dir (its work folder, removed at the
# end) and port before calling start; pid, nginx_pid and writer name what cleanup stops.
#   start    starts the engine on 127.0.0.1:$port with every folder of it in $dir, on
#            $engine_cpus, and waits for its first answer (sets pid)
#   stop     stops it and waits for it
#   cleanup  stops the commit writer, the engine and nginx and removes $dir: the benches
#            trap it on EXIT
pid=
nginx_pid=
writer=
cleanup() {
    if [[ -n "$writer" ]]; then kill "$writer" 2>/dev/null || true; fi
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    if [[ -n "$nginx_pid" ]]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
start() {
    mkdir -p "$dir"/{share,covers,thumbs,edit,models,db}
    HOME=$dir XDG_DATA_HOME=$dir/share taskset -c "$engine_cpus" "$engine" \
        --address 127.0.0.1:$port --database "$dir/db/data.db" --cover-cache-path "$dir/covers" \
        --ai-thumbs-path "$dir/thumbs" --edit-workspace-dir "$dir/edit" \
        --models-dir "$dir/models" >"$dir/engine.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        curl -sf "http://127.0.0.1:$port/projects" >/dev/null && return
        sleep 0.1
    done
    echo "the engine did not start; see $dir/engine.log" >&2
    exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=; }
