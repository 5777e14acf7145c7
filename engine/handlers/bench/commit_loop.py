#!/usr/bin/env python3
"""Commits to one project through the engine, back to back, as a scan does while the
desktop polls its listing: each request changes the rating of one of the project's photos
(PATCH /projects/{id}/metadata), over one keep-alive connection, until SIGTERM; then prints
the commits made and their rate. COMMIT_RATE (commits a second) paces them as a scan's
batches are paced; without it they follow each other as fast as the engine takes them.
With several asset ids, each commit changes the next one in turn, as a scan moves through
a shoot.
    usage: commit_loop.py PORT PROJECT_ID ASSET_ID..."""
import http.client, json, os, signal, sys, time

port, project, assets = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
conn = http.client.HTTPConnection("127.0.0.1", port)
path = f"/projects/{project}/metadata"
headers = {"content-type": "application/vnd.api+json"}
done = failed = 0
start = time.monotonic()
rate = float(os.environ.get("COMMIT_RATE", "0"))
while not stop:
    if rate > 0:
        due = start + done / rate
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
    body = json.dumps({"data": [{"id": assets[done % len(assets)], "type": "metadata",
                                 "attributes": {"rating": str(done % 5 + 1)}}]})
    conn.request("PATCH", path, body, headers)
    reply = conn.getresponse()
    reply.read()
    if reply.status == 200:
        done += 1
    else:
        failed += 1
        if failed > 100 and done == 0:
            print(f"commits failing: {reply.status}", file=sys.stderr)
            sys.exit(1)
elapsed = time.monotonic() - start
print(f"{done} {done / elapsed:.0f} {failed}")
