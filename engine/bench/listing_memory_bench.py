#!/usr/bin/env python3
"""The engine's memory around a project's whole listing, as the window asks for it when it
opens a folder: the engine program starts on a fresh data folder, the project is created on
FOLDER and scanned, then GET /projects/{id}/assets is asked once. Printed: the engine's VmRSS
and Pss from /proc 10 s after the scan, 3 s after the listing and 15 s later, then once gdb has
asked it to give the allocator's free pages back (malloc_trim), which tells what it holds
from what its heap keeps. With PEER_ENGINE the same runs for that build after this one, in
each of ROUNDS rounds (1 unless set). ENGINE_CPUS (2-4 unless set) are the engine's cores.
    usage: listing_memory_bench.py ENGINE FOLDER [PEER_ENGINE]
e.g. a folder of 20,000 hard links to one camera JPEG:
    mkdir /tmp/day && for i in $(seq 20000); do ln photo.jpg /tmp/day/IMG_$i.JPG; done
    engine/bench/listing_memory_bench.py build/rel/engine/tavo-revera-engine /tmp/day
"""
import json, os, shutil, signal, socket, subprocess, sys, tempfile, time
import urllib.request, uuid

COMPLETE, FAILED = 0x16F, 0x80


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid):
    """VmRSS and Pss of `pid`, in MB."""
    rss = pss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss / 1024, pss / 1024


def one_run(engine, folder, label):
    data = tempfile.mkdtemp(prefix="tavo-listing-memory-")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVO", "XDG"))}
    env.update(HOME=data, XDG_DATA_HOME=f"{data}/share", TAVO_AI_LOG="warn", TMPDIR=f"{data}/tmp")
    os.makedirs(f"{data}/tmp")
    argv = ["taskset", "-c", os.environ.get("ENGINE_CPUS", "2-4"), engine,
            "--address", f"127.0.0.1:{port}", "--database", f"{data}/db/data.db",
            "--cover-cache-path", f"{data}/covers", "--ai-thumbs-path", f"{data}/thumbs",
            "--edit-workspace-dir", f"{data}/edit", "--models-dir", f"{data}/models",
            "--edit-resources-base-url", f"http://127.0.0.1:{free_port()}/"]
    log = open(f"{data}/engine.log", "w")
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)  # taskset execs
    base = f"http://127.0.0.1:{port}"

    def ask(method, path, body=None):
        r = urllib.request.Request(base + path, method=method,
                                   data=None if body is None else json.dumps(body).encode(),
                                   headers={"Content-Type": "application/vnd.api+json"})
        with urllib.request.urlopen(r, timeout=300) as f:
            return json.loads(f.read())

    try:
        for _ in range(600):
            if proc.poll() is not None:
                raise SystemExit(f"{engine} ended before listening; its log is in {data}")
            try:
                ask("GET", "/projects")
                break
            except OSError:
                time.sleep(0.1)
        body = {"data": {"type": "project", "id": uuid.uuid4().hex,
                         "attributes": {"name": "Listing", "path": os.path.abspath(folder),
                                        "generate_previews": True}}}
        project = ask("POST", "/projects", body)["data"]["id"].replace("-", "")
        status = 0
        while status & FAILED == 0 and status & COMPLETE != COMPLETE:
            time.sleep(0.5)
            for p in ask("GET", "/projects")["data"]:
                if p["id"].replace("-", "") == project:
                    status = p["attributes"].get("status", 0)
        if status & FAILED:
            raise SystemExit(f"the scan failed (status 0x{status:x}); the log is in {data}")
        time.sleep(10)
        readings = [("scanned", memory(proc.pid))]
        started = time.monotonic()
        photos = len(ask("GET", f"/projects/{project}/assets")["data"])
        took = time.monotonic() - started
        time.sleep(3)
        readings.append(("listed", memory(proc.pid)))
        time.sleep(15)
        readings.append(("15 s idle", memory(proc.pid)))
        subprocess.run(["gdb", "-p", str(proc.pid), "-batch", "-ex",
                        "call (int)malloc_trim(0)"], capture_output=True)
        readings.append(("trimmed", memory(proc.pid)))
        print(f"[{label}] a listing of {photos} photos in {took:.2f} s")
        for name, (rss, pss) in readings:
            print(f"[{label}]   {name:9} VmRSS {rss:6.0f} MB  Pss {pss:6.0f} MB")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        shutil.rmtree(data, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    engine, folder = os.path.realpath(sys.argv[1]), sys.argv[2]
    peer = os.path.realpath(sys.argv[3]) if len(sys.argv) > 3 else None
    for round_ in range(1, int(os.environ.get("ROUNDS", "1")) + 1):
        one_run(engine, folder, f"engine, round {round_}")
        if peer:
            one_run(peer, folder, f"peer, round {round_}")


main()
