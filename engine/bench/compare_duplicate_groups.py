#!/usr/bin/env python3
"""Compares the duplicate groups and their picks two scans of one shoot stored.

    engine/bench/compare_duplicate_groups.py DATA_A DATA_B

DATA_A and DATA_B are data folders project_scan_bench kept (--keep-data), for instance one
of a build whose duplicate stage takes the scan's decodes and one of a build whose stage
decodes every photo itself, each scanning the same shoot with duplicateDetection. A photo
is named by its path, so both scans must have read the shoot from the same folder. Prints
the groups of each side that the other lacks, how many photos' stage results (mask, masked
sharpness, gaze, poses) differ, and how many groups have another pick; exits 0 when the
groups, every photo's stage results and every pick are the same, 1 when not. A pick may
differ only between frames that tie on the scores the choice reads: a tie goes to the
smaller photo id, and each library gives its photos ids of its own, so two scans of one
build differ there too.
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
    with connect(db) as conn:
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


# What the stage found of each photo, from the pixels it read: a photo's mask, its masked
# sharpness, its gaze and its poses.
STAGE_TABLES = {
    "asset_foreground_mask": "width, height, mask_rle, model_version",
    "asset_foreground_sharpness": "lapm_masked, teng_masked",
    "asset_gaze": "gaze_blob, model_version",
    "asset_pose": "pose_angles_blob, model_version",
}


def varint(blob: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = blob[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def face_values(blob: bytes, value_bytes: int) -> tuple:
    """A gaze or pose blob's values, one a face, without the faces' ids (each scan's own)."""
    count, at = varint(blob, 0)
    values = []
    for _ in range(count):
        length, at = varint(blob, at)
        at += length  # the face's id
        present = blob[at]
        at += 1
        values.append(blob[at : at + value_bytes] if present else b"")
        if present:
            at += value_bytes
    return tuple(sorted(values))


# The bytes of one face's value: gaze's pitch and yaw, pose's eleven angles (32-bit floats).
FACE_VALUE_BYTES = {"asset_gaze": 2 * 4, "asset_pose": 11 * 4}


def connect(db: Path) -> sqlite3.Connection:
    # Opened read-only: the folder is another run's record.
    return sqlite3.connect(f"file:{db}?mode=ro", uri=True)


def stage_results(db: Path) -> dict[str, dict[str, tuple]]:
    results = {}
    with connect(db) as conn:
        for table, columns in STAGE_TABLES.items():
            rows = conn.execute(
                f"SELECT a.path, {columns} FROM {table} t JOIN assets a ON a.id = t.asset_id"
            ).fetchall()
            if table in FACE_VALUE_BYTES:
                rows = [(path, face_values(blob, FACE_VALUE_BYTES[table]), version)
                        for path, blob, version in rows]
            results[table] = {row[0]: tuple(row[1:]) for row in rows}
    return results


def pick_scores(db: Path) -> dict[str, tuple]:
    """Each photo's scores the choice of a group's pick reads, by path."""
    with connect(db) as conn:
        rows = conn.execute(
            "SELECT a.path, s.scene_ranking_score, s.image_assessment_score_grey "
            "FROM scenes s JOIN assets a ON a.id = s.asset_id"
        ).fetchall()
    return {path: (ranking, grey) for path, ranking, grey in rows}


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    first, second = (database(Path(arg)) for arg in sys.argv[1:3])
    a, b = groups(first), groups(second)
    same = True
    members_a = {paths for paths, _ in a}
    members_b = {paths for paths, _ in b}
    photos = sum(len(paths) for paths in members_a)
    if members_a == members_b:
        print(f"same groups: {len(members_a)} groups of {photos} photos")
    else:
        same = False
        for side, only in ((sys.argv[1], members_a - members_b), (sys.argv[2], members_b - members_a)):
            for paths in sorted(only, key=sorted):
                print(f"group only in {side}: {', '.join(sorted(paths))}")
    for table, rows_a in stage_results(first).items():
        rows_b = stage_results(second)[table]
        differing = sorted(p for p in rows_a.keys() | rows_b.keys() if rows_a.get(p) != rows_b.get(p))
        if differing:
            same = False
            print(f"{table}: {len(differing)} photos differ, first {differing[0]}")
        else:
            print(f"{table}: the same for all {len(rows_a)} photos")
    picks_a = {paths: pick for paths, pick in a}
    picks_b = {paths: pick for paths, pick in b}
    other = [paths for paths in members_a & members_b if picks_a[paths] != picks_b[paths]]
    scores = [pick_scores(first), pick_scores(second)]
    # Both sides' picks tie when each side scored them alike.
    tied = [paths for paths in other
            if all(side.get(picks_a[paths]) == side.get(picks_b[paths]) for side in scores)]
    print(f"picks: {len(members_a & members_b) - len(other)} the same, {len(tied)} other "
          f"between tied frames, {len(other) - len(tied)} other")
    for paths in sorted(set(other) - set(tied), key=sorted):
        same = False
        print(f"pick differs: {picks_a[paths]} against {picks_b[paths]}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
