#!/usr/bin/env python3
"""Time from starting the engine program to its first answered request (GET /projects),
on a fresh data folder and on a library of 5,000 photos (each with a RAW and a JPEG file,
a scene and a face with its assessments), each ROUNDS times; beside it, in the same run and
started the same way, nginx from start to its first answer and `/bin/true` (a compiled
program's start and exit, no more: what any process started from here costs) from start to
exit, and the ratios of the medians. Run it under `taskset` to name its cores.
    usage: first_answer_bench.py ENGINE_BINARY [ROUNDS]
e.g. engine/bench/first_answer_bench.py build/rel/engine/tavo-revera-engine 7"""
import os, shutil, signal, socket, sqlite3, statistics, subprocess, sys, tempfile, time, uuid

engine = os.path.realpath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
nginx = "/usr/sbin/nginx"
true_program = "/bin/true"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answered(port, path):
    """Whether a request gets a whole status line back now."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def first_answer(argv, port, path, env=None, log=None):
    """Seconds from the start of `argv` to its first answer; the process is left running."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
    while not answered(port, path):
        if proc.poll() is not None:
            raise SystemExit(f"{argv[0]} ended before answering (status {proc.returncode})")
        if time.monotonic() - start > 60:
            proc.kill()
            raise SystemExit(f"{argv[0]} did not answer within 60 s")
        time.sleep(0.001)
    return time.monotonic() - start, proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def engine_argv(folder, port):
    return [engine, "--address", f"127.0.0.1:{port}", "--database", f"{folder}/db/data.db",
            "--cover-cache-path", f"{folder}/covers", "--ai-thumbs-path", f"{folder}/thumbs",
            "--edit-workspace-dir", f"{folder}/edit", "--models-dir", f"{folder}/models"]


def engine_env(folder):
    env = dict(os.environ)
    env["HOME"] = folder
    env["XDG_DATA_HOME"] = f"{folder}/share"
    return env


def new_folder(root, name):
    folder = os.path.join(root, name)
    for sub in ("share", "covers", "thumbs", "edit", "models", "db"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    return folder


def start_engine(folder):
    port = free_port()
    with open(os.path.join(folder, "engine.log"), "ab") as log:
        return first_answer(engine_argv(folder, port), port, "/projects", engine_env(folder), log)


def seed(db_path, photos):
    db = sqlite3.connect(db_path)
    c = db.cursor()
    c.execute("BEGIN")
    project = uuid.UUID("33333333-3333-4333-8333-333333333333").bytes
    c.execute("INSERT INTO projects (id, created_at, name, path, status, generate_previews) "
              "VALUES (?, '2024-01-01 10:00:00', 'Shoot', '/shoot', 367, 0)", (project,))
    for n in range(photos):
        a = uuid.uuid4().bytes
        c.execute("INSERT INTO assets (id, project_id, status, path, rating, capture_time) "
                  "VALUES (?,?,7,?,?,?)", (a, project, f"/shoot/IMG_{n:05d}", n % 6,
                                           f"2024-06-01 12:{(n // 60) % 60:02d}:{n % 60:02d}"))
        for ext, t in (("CR3", 1), ("JPG", 0)):
            c.execute("INSERT INTO files (id, asset_id, path, type) VALUES (?,?,?,?)",
                      (uuid.uuid4().bytes, a, f"/shoot/IMG_{n:05d}.{ext}", t))
        c.execute("INSERT INTO scenes (asset_id, scene_id, distill_result, distill_rank) "
                  "VALUES (?,?,?,?)", (a, n // 12, n % 3, n % 12))
        f = uuid.uuid4().bytes
        c.execute("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) "
                  "VALUES (?,?,0.1,0.3,0.1,0.3,0.9,1)", (f, a))
        c.execute("INSERT INTO eye_assessments VALUES (?,?,0.1,0.1,0.1,0.5,0.1,0.05,0.02,0.01,0.02)",
                  (uuid.uuid4().bytes, f))
        c.execute("INSERT INTO looking_down_assessments VALUES (?,?,0)", (uuid.uuid4().bytes, f))
    db.commit()
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def median_ms(values):
    return statistics.median(values) * 1000


def main():
    root = tempfile.mkdtemp(prefix="first-answer.")
    os.chmod(root, 0o755)  # nginx's workers may run as another user
    try:
        fresh, library, true_runs, web = [], [], [], []
        # The library: made by one start, filled while the engine is stopped.
        lib = new_folder(root, "library")
        _, proc = start_engine(lib)
        stop(proc)
        seed(f"{lib}/db/data.db", 5000)
        for r in range(rounds):
            seconds, proc = start_engine(new_folder(root, f"fresh{r}"))
            fresh.append(seconds)
            stop(proc)
            seconds, proc = start_engine(lib)
            library.append(seconds)
            stop(proc)
            start = time.monotonic()
            subprocess.run([true_program], check=True)
            true_runs.append(time.monotonic() - start)
            if os.access(nginx, os.X_OK):
                conf_dir = os.path.join(root, f"nginx{r}")
                os.makedirs(os.path.join(conf_dir, "www"))
                with open(os.path.join(conf_dir, "www", "projects"), "w") as f:
                    f.write('{"data":[]}')
                port = free_port()
                with open(os.path.join(conf_dir, "nginx.conf"), "w") as f:
                    f.write(f"""worker_processes 1; daemon off; pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log; events {{ worker_connections 64; }}
http {{ access_log off; client_body_temp_path {conf_dir}/body; proxy_temp_path {conf_dir}/proxy;
fastcgi_temp_path {conf_dir}/fastcgi; uwsgi_temp_path {conf_dir}/uwsgi; scgi_temp_path {conf_dir}/scgi;
server {{ listen 127.0.0.1:{port}; root {conf_dir}/www; }} }}
""")
                seconds, proc = first_answer([nginx, "-c", f"{conf_dir}/nginx.conf", "-p", conf_dir],
                                             port, "/projects", log=subprocess.DEVNULL)
                web.append(seconds)
                stop(proc)
        print(f"{rounds} rounds; medians (min-max) in ms")
        started = median_ms(true_runs)
        ngx = median_ms(web) if web else None
        for name, values in (("fresh folder", fresh), ("5,000-photo library", library)):
            line = (f"engine first answer, {name}: {median_ms(values):.1f} "
                    f"({min(values) * 1000:.1f}-{max(values) * 1000:.1f})"
                    f" |")
            if ngx:
                line += f" {median_ms(values) / ngx:.1f}x nginx's first answer,"
            line += f" {median_ms(values) / started:.0f}x /bin/true"
            print(line)
        print(f"/bin/true: {started:.1f} ({min(true_runs) * 1000:.1f}-{max(true_runs) * 1000:.1f})")
        if ngx:
            print(f"nginx first answer: {ngx:.1f} ({min(web) * 1000:.1f}-{max(web) * 1000:.1f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
