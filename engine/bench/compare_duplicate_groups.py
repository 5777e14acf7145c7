#!/usr/bin/env python3
"""Compares the duplicate groups and their picks two scans of one shoot stored.

    engine/bench/compare_duplicate_groups.py DATA_A DATA_B

DATA_A and DATA_B are data folders project_scan_bench kept (--keep-data), for instance one
of a build whose duplicate stage takes the scan's decodes and one of a build whose stage
decodes every photo itself, each scanning the same shoot with duplicateDetection. A photo
is named by its path, so both scans must have read the shoot from the same folder. Prints
the groups and picks of each side that the other lacks; exits 0 when both stored the same
groups with the same primary, 1 when they differ, 2 when a folder holds no database.
"""

import sqlite3
import sys
from pathlib import Path


def database(folder: Path) -> Path:
    found = sorted(folder.glob("**/db/data.db"))
    if len(found) != 1:
        sys.exit(f"{folder}: {len(found)} engine databases, not one")
    return found[0]


def groups(db: Path) -> set[tuple[frozenset[str], str]]:
    """Each group as its photos' paths and its primary's path."""
    # Opened read-only: the folder is another run's record.
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
        rows = conn.execute(
            "SELECT g.duplicate_group_id, a.path, g.is_primary FROM duplicate_group_assets g "
            "JOIN assets a ON a.id = g.asset_id"
        ).fetchall()
    members: dict[bytes, set[str]] = {}
    primary: dict[bytes, str] = {}
    for group, path, is_primary in rows:
        members.setdefault(group, set()).add(path)
        if is_primary:
            primary[group] = path
    return {(frozenset(paths), primary.get(group, "")) for group, paths in members.items()}


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    a = groups(database(Path(sys.argv[1])))
    b = groups(database(Path(sys.argv[2])))
    photos = sum(len(paths) for paths, _ in a)
    if a == b:
        print(f"same groups and picks: {len(a)} groups of {photos} photos")
        return 0
    for side, only in ((sys.argv[1], a - b), (sys.argv[2], b - a)):
        for paths, pick in sorted(only, key=lambda g: sorted(g[0])):
            print(f"only in {side}: {', '.join(sorted(paths))} (pick {pick or 'none'})")
    print(f"groups differ: {len(a)} against {len(b)}, {len(a ^ b)} not in both")
    return 1


if __name__ == "__main__":
    sys.exit(main())
