#!/usr/bin/env python3
"""Fills an engine database (already migrated by one start of the engine) with the
listing benchmark's photos: project 11111111-... of 100 photos and project 22222222-... of
15,000, each photo with a RAW and a JPEG file, a scene, one or two faces with their eye,
focus, mouth and looking-down assessments, and every fourth pair of photos a duplicate
group. The photos lie under ROOT (/shoot unless given), which needs to exist only for
writes to their sidecars; WEDDING_PHOTOS sets the second project's size. With
PROJECT_FOLDER the projects' own folder is that one, not ROOT: the sidecars written beside
the photos are then outside the folder the engine watches, so a write through the engine
never starts a scan, which would find none of the photos' files and remove them.
    usage: seed_listing_db.py DATA_DB [ROOT] [WEDDING_PHOTOS] [PROJECT_FOLDER]"""
import sqlite3, uuid, random, sys
random.seed(7)
db = sqlite3.connect(sys.argv[1])
root = sys.argv[2] if len(sys.argv) > 2 else '/shoot'
c = db.cursor()
c.execute("BEGIN")
def u(): return uuid.uuid4().bytes
P1 = uuid.UUID('11111111-1111-4111-8111-111111111111').bytes
P2 = uuid.UUID('22222222-2222-4222-8222-222222222222').bytes
for pid, name in ((P1, 'Small'), (P2, 'Wedding')):
    c.execute("INSERT INTO projects (id, created_at, name, path, status, generate_previews) VALUES (?, '2024-01-01 10:00:00', ?, ?, 367, 0)", (pid, name, sys.argv[4] if len(sys.argv) > 4 else root))
def photos(pid, count, tag):
    grp = None
    for n in range(count):
        a = u()
        c.execute("INSERT INTO assets (id, project_id, status, path, rating, color, capture_time, model, lens) VALUES (?,?,7,?,?,?,?,?,?)",
                  (a, pid, f'{root}/{tag}/IMG_{n:05d}', n % 6, ['red','green',None][n%3], f'2024-06-01 12:{(n//60)%60:02d}:{n%60:02d}', 'Body X', '35mm'))
        for ext, t in (('CR3', 1), ('JPG', 0)):
            c.execute("INSERT INTO files (id, asset_id, path, type) VALUES (?,?,?,?)", (u(), a, f'{root}/{tag}/IMG_{n:05d}.{ext}', t))
        c.execute("INSERT INTO scenes (asset_id, scene_id, distill_result, distill_rank) VALUES (?,?,?,?)", (a, n // 12, n % 3, n % 12))
        if n % 4 == 0:
            grp = u()
            c.execute("INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, is_primary) VALUES (?,?,?,1)", (grp, pid, a))
        elif n % 4 == 1:
            c.execute("INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, is_primary) VALUES (?,?,?,0)", (grp, pid, a))
        for k in range(1 + n % 2):
            f = u()
            c.execute("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES (?,?,0.1,0.3,0.1,0.3,0.9,1)", (f, a))
            c.execute("INSERT INTO eye_assessments VALUES (?,?,0.1,0.1,0.1,0.5,0.1,0.05,0.02,0.01,0.02)", (u(), f))
            c.execute("INSERT INTO focus_assessments VALUES (?,?,0.0,0.0,0.1,0.2,0.4,0.3,0.8,4)", (u(), f))
            c.execute("INSERT INTO mouth_assessments (id, face_id, closed_smile, mouth_angled_down, neutral_closed, open_smile, open_wide_smile, open_smile_with_tongue, open_wide_smile_with_tongue, neutral_open, open_not_smiling, pursed_lips, tongue_out, kissing, obscured_by_something) VALUES (?,?,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.05,0.01,0.01,0.01,0.01)", (u(), f))
            c.execute("INSERT INTO looking_down_assessments VALUES (?,?,0)", (u(), f))
photos(P1, 100, 'small')
photos(P2, int(sys.argv[3]) if len(sys.argv) > 3 else 15000, 'wedding')
db.commit()
c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
print(c.execute("SELECT COUNT(*) FROM assets").fetchone())
