#!/usr/bin/env python3
"""The engine's memory around a scroll through a shoot's grid, as the window makes it: the engine
program starts on a fresh data folder, the project is created on SHOOT (with previews, as the
window asks) and scanned, its whole listing is asked for once (GET /projects/{id}/assets), and
every photo's thumbnail (GET /assets/{id}/thumb?_rotate=false) is asked for once by curl, four
at a time. Printed: the engine's VmRSS and Pss from /proc 3 s after the listing (before the
scroll), at the scroll's peak (sampled every 20 ms), after it and after 10 s idle, and the
scroll's wall time; then a second scroll, whose thumbnails are all kept, for what curl itself
costs. SCROLL=0 leaves the scrolls out and reads the engine 10 s after the scan, 3 s after the
listing and 15 s later: what a large folder's listing leaves. With PEER_ENGINE the same runs
for that build after this one, in each of ROUNDS rounds (1 unless set). TRIM=1 then asks each
engine, through gdb, to give the allocator's free pages back (malloc_trim), to tell what it
holds from what its heap keeps. ENGINE_CPUS (2-4 unless set) and CLIENT_CPUS (5) are the cores
of each.
    usage: grid_scroll_memory_bench.py ENGINE SHOOT [PEER_ENGINE]
e.g. project_scan_bench --shoot-kind camera-burst --shoot /tmp/cb 300 writes /tmp/cb/shoot,
then engine/bench/grid_scroll_memory_bench.py build/rel/engine/tavo-revera-engine /tmp/cb/shoot;
a listing of 20,000 photos, hard links to one camera JPEG:
    mkdir /tmp/day && for i in $(seq 20000); do ln photo.jpg /tmp/day/IMG_$i.JPG; done
    SCROLL=0 engine/bench/grid_scroll_memory_bench.py build/rel/engine/tavo-revera-engine /tmp/day
"""
import json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time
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


def scroll(urls, cpus):
    """Every URL asked once, four at a time: the replies' statuses and sizes, and a process."""
    return subprocess.Popen(
        ["taskset", "-c", cpus, "xargs", "-P4", "-n1", "curl", "-s", "-o", "/dev/null", "-w",
         "%{http_code}:%{size_download}\\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def trim_and_print(pid, label):
    """With TRIM=1: the engine's memory once gdb has had it give its free pages back."""
    if os.environ.get("TRIM") != "1":
        return
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (int)malloc_trim(0)"],
                   capture_output=True)
    rss, pss = memory(pid)
    print(f"[{label}]   trimmed   VmRSS {rss:6.0f} MB  Pss {pss:6.0f} MB")


def one_run(engine, shoot, label):
    data = tempfile.mkdtemp(prefix="tavo-grid-scroll-")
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
    client_cpus = os.environ.get("CLIENT_CPUS", "5")

    def ask(method, path, body=None):
        r = urllib.request.Request(base + path, method=method,
                                   data=None if body is None else json.dumps(body).encode(),
                                   headers={"Content-Type": "application/vnd.api+json"})
        with urllib.request.urlopen(r, timeout=120) as f:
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
                         "attributes": {"name": "Scroll", "path": os.path.abspath(shoot),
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
        listing_only = os.environ.get("SCROLL") == "0"
        if listing_only:
            time.sleep(10)
        scanned = memory(proc.pid)
        started = time.monotonic()
        ids = [a["id"] for a in ask("GET", f"/projects/{project}/assets")["data"]]
        listing_took = time.monotonic() - started
        urls = "".join(f"{base}/assets/{i}/thumb?_rotate=false\n" for i in ids)
        time.sleep(3)
        before = memory(proc.pid)
        if listing_only:
            time.sleep(15)
            idle = memory(proc.pid)
            print(f"[{label}] a listing of {len(ids)} photos in {listing_took:.2f} s")
            for name, (rss, pss) in [("scanned", scanned), ("listed", before),
                                     ("15 s idle", idle)]:
                print(f"[{label}]   {name:9} VmRSS {rss:6.0f} MB  Pss {pss:6.0f} MB")
            trim_and_print(proc.pid, label)
            return

        peak = list(before)
        started = time.monotonic()
        curl = scroll(urls, client_cpus)

        def watch():
            while curl.poll() is None:
                rss, pss = memory(proc.pid)
                peak[0], peak[1] = max(peak[0], rss), max(peak[1], pss)
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        replies, _ = curl.communicate(urls)
        wall = time.monotonic() - started
        watcher.join()
        after = memory(proc.pid)
        time.sleep(10)
        idle = memory(proc.pid)
        replies = [r.split(":") for r in replies.split()]
        failed = sum(1 for code, _ in replies if code != "200")
        served = sum(int(size) for _, size in replies)
        print(f"[{label}] {len(replies)} thumbnails ({served / 1e6:.1f} MB) in {wall:.2f} s, "
              f"{failed} not answered 200")
        for name, (rss, pss) in [("before", before), ("peak", peak), ("after", after),
                                 ("10 s idle", idle)]:
            print(f"[{label}]   {name:9} VmRSS {rss:6.0f} MB  Pss {pss:6.0f} MB")
        trim_and_print(proc.pid, label)
        started = time.monotonic()
        again, _ = scroll(urls, client_cpus).communicate(urls)
        print(f"[{label}] the same {len(again.split())} thumbnails again, all kept: "
              f"{time.monotonic() - started:.2f} s")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        shutil.rmtree(data, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    engine, shoot = os.path.realpath(sys.argv[1]), sys.argv[2]
    peer = os.path.realpath(sys.argv[3]) if len(sys.argv) > 3 else None
    for round_ in range(1, int(os.environ.get("ROUNDS", "1")) + 1):
        one_run(engine, shoot, f"engine, round {round_}")
        if peer:
            one_run(peer, shoot, f"peer, round {round_}")


main()
