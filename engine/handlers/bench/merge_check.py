#!/usr/bin/env python3
"""Fails unless the listing merged from the engine's replies of changes is the full listing,
as the desktop merges them: a whole reply, then ROUNDS rounds of asks of what changed while
the project commits, each compared with the full listing read between two asks that found
no commit in between. The committing process WRITER is held (SIGSTOP) for each comparison
and let go after it, so that the project commits between the rounds only. Run by
listing_changes_wrk.sh before it times anything: figures of a reply that does not merge
into the full listing would mean nothing.
    usage: merge_check.py URL WRITER_PID [ROUNDS]   (URL: the listing with its query)"""
import json, os, signal, sys, time, urllib.request

url, writer = sys.argv[1], int(sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SINCE = "&filter%5Bchanged_since%5D="


def get(path):
    with urllib.request.urlopen(path) as reply:
        return json.loads(reply.read())


class Kept:
    def __init__(self):
        self.version, self.order, self.photos, self.groups = None, [], {}, []

    def merge(self, reply):
        meta = reply["meta"]
        complete = meta.get("complete", False)
        assert complete or self.version is not None, "changes before a whole reply"
        if complete:
            self.photos, self.order = {}, []
        for gone in meta.get("removed", []):
            self.photos.pop(gone, None)
        fresh = {}
        for asset in reply["data"]:
            fresh[asset["id"]] = self.photos[asset["id"]] = {"asset": asset, "scenes": [], "attached": []}
            if complete:
                self.order.append(asset["id"])
        face_of, groups = {}, []
        for resource in reply["included"]:
            if resource["type"] == "duplicate_group":
                groups.append(resource)
                continue
            rel = resource.get("relationships", {})
            owner = (rel.get("asset") or {}).get("data", {}).get("id") or face_of.get(
                (rel.get("face") or {}).get("data", {}).get("id"))
            photo = fresh[owner]
            if resource["type"] == "scene":
                photo["scenes"].append(resource)
            else:
                if resource["type"] == "face":
                    face_of[resource["id"]] = owner
                photo["attached"].append(resource)
        if complete or meta.get("duplicate_groups"):
            self.groups = groups
        else:
            assert not groups, "groups without saying so"
        if not complete and "order" in meta:
            self.order = meta["order"]
        assert sorted(self.order) == sorted(self.photos), "the order and the photos differ"
        self.version = meta["version"]

    def document(self):
        photos = [self.photos[i] for i in self.order]
        scenes = [s for i in sorted(self.order) for s in self.photos[i]["scenes"]]
        return {"data": [p["asset"] for p in photos],
                "included": scenes + self.groups + [r for p in photos for r in p["attached"]]}


dump = lambda d: json.dumps(d, separators=(",", ":"), ensure_ascii=False)
kept = Kept()
kept.merge(get(url + SINCE))
compared = changed = 0
try:
    for _ in range(rounds * 10):
        time.sleep(0.3)  # the project commits
        os.kill(writer, signal.SIGSTOP)
        time.sleep(0.1)  # a commit under way ends
        reply = get(url + SINCE + kept.version)
        changed += bool(reply["data"]) and not reply["meta"].get("complete", False)
        kept.merge(reply)
        full = get(url)
        again = get(url + SINCE + kept.version)
        os.kill(writer, signal.SIGCONT)
        if again["meta"]["version"] == kept.version:
            assert dump(kept.document()) == dump(full), f"the merged listing differs at {kept.version}"
            compared += 1
            if compared >= rounds:
                break
        kept.merge(again)
finally:
    os.kill(writer, signal.SIGCONT)
assert compared == rounds and changed > 0, f"compared {compared} times, {changed} replies named photos"
print(f"the merged listing was the full one at {compared} points, {changed} replies of changes")
