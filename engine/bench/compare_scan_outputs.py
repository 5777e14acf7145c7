#!/usr/bin/env python3
"""Compares what two scans of one shoot stored of every photo, value for value.

    engine/bench/compare_scan_outputs.py DATA_A DATA_B

DATA_A and DATA_B are data folders project_scan_bench kept (--keep-data), for instance one
of a build whose resizes run on wider vectors and one of the build before, each scanning
the same shoot with the same models and flags. Every table that holds a photo's results
(its faces, their assessments, its objects, scene identity, tags, ranking, sharpness and
the photo's own row) is read with each row's random ids replaced by what they stand for: a
photo by its path, a face by its photo and its place in it. Rows are compared as sets, to
the bit (floats and blobs as stored). Prints, per table, the rows each side lacks; exits 0
when every table is the same, 1 when not.

The scan's order of work, and so which photos' rows are written first, differs between
any two scans: nothing here depends on it. What differs between any two scans of the same
build (the scenes' numbering, the ingestion's times) is left out and named below.
"""

import sqlite3
import sys
from pathlib import Path

# Columns that differ between any two scans of the same build: ids made at random, times
# of the scan, numbers given in the order photos finished.
VOLATILE = {"id", "project_id", "capture_time", "tracking_id", "scene_id", "person_id", "body_id"}

# Tables of the scan's own bookkeeping, not of what it found in the photos.
BOOKKEEPING = {
    "__schema_migrations",
    "projects",
    "assets_to_ingest",
    "files_to_ingest",
    "ingestions",
    "ingestions_assets",
    "ml_versions",
    "files",
    "cloud_image_registrations",
    "people",
}


def database(folder: Path) -> Path:
    found = sorted(folder.glob("**/db/data.db"))
    if len(found) != 1:
        sys.exit(f"{folder}: {len(found)} engine databases, not one")
    return found[0]


def read(db: Path) -> dict[str, set[tuple]]:
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        assets = dict(conn.execute("SELECT id, path FROM assets").fetchall())
        faces = {}
        for face, asset, xmin, xmax, ymin, ymax in conn.execute(
            "SELECT id, asset_id, xmin, xmax, ymin, ymax FROM faces"
        ):
            faces[face] = ("face", assets.get(asset), xmin, xmax, ymin, ymax)
        tables = {}
        for (table,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'"):
            if table in BOOKKEEPING or table.startswith("sqlite_"):
                continue
            columns = [row[1] for row in conn.execute(f'PRAGMA table_info("{table}")')]
            kept = [c for c in columns if c not in VOLATILE]
            rows = set()
            for values in conn.execute(f'SELECT {", ".join(kept)} FROM "{table}"'):
                named = []
                for column, value in zip(kept, values):
                    if column == "asset_id":
                        value = assets.get(value, value)
                    elif column.endswith("face_id"):
                        value = faces.get(value, value)
                    elif column.endswith("_id") and isinstance(value, bytes):
                        continue  # another table's random id
                    named.append((column, value))
                rows.add(tuple(named))
            tables[table] = rows
        return tables
    finally:
        conn.close()


def main() -> int:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    a = read(database(Path(sys.argv[1])))
    b = read(database(Path(sys.argv[2])))
    same = True
    for table in sorted(set(a) | set(b)):
        rows_a, rows_b = a.get(table, set()), b.get(table, set())
        only_a, only_b = rows_a - rows_b, rows_b - rows_a
        status = "same" if not only_a and not only_b else "DIFFERS"
        print(f"{table:32s} {len(rows_a):6d} / {len(rows_b):6d} rows  {status}")
        if only_a or only_b:
            same = False
            for side, rows in (("only in A", only_a), ("only in B", only_b)):
                for row in sorted(rows, key=repr)[:3]:
                    print(f"    {side}: {repr(row)[:300]}")
    print("same" if same else "the scans differ")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
