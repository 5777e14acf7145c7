-- `tagged` and `hide` move from the project links onto the assets. Every table that
-- hangs off `assets` or `assets_to_ingest` is rebuilt with them, pointing at the new
-- parents, so that dropping the old tables cascades into nothing.
CREATE TABLE assets_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    path TEXT NOT NULL UNIQUE,
    capture_time TIMESTAMP,
    color TEXT,
    rating INTEGER,
    rotation INTEGER,
    tagged BOOLEAN DEFAULT 0,
    hide BOOLEAN DEFAULT 0
);
INSERT INTO assets_new (id, status, path, capture_time, color, rating, rotation, tagged, hide)
    SELECT a.id, a.status, a.path, a.capture_time, a.color, a.rating, a.rotation,
           COALESCE((SELECT pa.tagged FROM projects_assets pa WHERE pa.asset_id = a.id
                     ORDER BY pa.project_id LIMIT 1), 0),
           COALESCE((SELECT pa.hide FROM projects_assets pa WHERE pa.asset_id = a.id
                     ORDER BY pa.project_id LIMIT 1), 0)
    FROM assets a;

CREATE TABLE assets_to_ingest_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    path TEXT NOT NULL,
    capture_time TIMESTAMP,
    color TEXT,
    rating INTEGER,
    rotation INTEGER,
    tagged BOOLEAN DEFAULT 0,
    hide BOOLEAN DEFAULT 0
);
INSERT INTO assets_to_ingest_new (id, status, path, capture_time, color, rating, rotation)
    SELECT id, status, path, capture_time, color, rating, rotation FROM assets_to_ingest;

CREATE TABLE files_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets_new (id) ON DELETE CASCADE,
    path TEXT NOT NULL UNIQUE,
    type INTEGER NOT NULL,
    hash BLOB,
    modified TIMESTAMP
);
INSERT INTO files_new (id, asset_id, path, type, hash, modified)
    SELECT id, asset_id, path, type, hash, modified FROM files;

CREATE TABLE ingestions_assets_new (
    ingestion_id BLOB NOT NULL REFERENCES ingestions (id) ON DELETE CASCADE,
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest_new (id) ON DELETE CASCADE,
    PRIMARY KEY (ingestion_id, asset_id)
);
INSERT INTO ingestions_assets_new (ingestion_id, asset_id) SELECT ingestion_id, asset_id FROM ingestions_assets;

CREATE TABLE faces_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets_new (id) ON DELETE CASCADE,
    xmin REAL NOT NULL,
    xmax REAL NOT NULL,
    ymin REAL NOT NULL,
    ymax REAL NOT NULL,
    objness REAL NOT NULL,
    class REAL NOT NULL
);
INSERT INTO faces_new (id, asset_id, xmin, xmax, ymin, ymax, objness, class)
    SELECT id, asset_id, xmin, xmax, ymin, ymax, objness, class FROM faces;

CREATE TABLE files_to_ingest_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest_new (id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    type INTEGER NOT NULL,
    hash BLOB,
    modified TIMESTAMP
);
INSERT INTO files_to_ingest_new (id, asset_id, path, type, hash, modified)
    SELECT id, asset_id, path, type, hash, modified FROM files_to_ingest;

CREATE TABLE projects_assets_new (
    project_id BLOB NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets_new (id) ON DELETE CASCADE,
    scene_id INTEGER,
    PRIMARY KEY (project_id, asset_id)
);
INSERT INTO projects_assets_new (project_id, asset_id, scene_id)
    SELECT project_id, asset_id, scene_id FROM projects_assets;

CREATE TABLE eye_assessments_new (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL REFERENCES faces_new (id) ON DELETE CASCADE,
    closed_eye REAL NOT NULL,
    covered_eye REAL NOT NULL,
    glasses REAL NOT NULL,
    mid_blink REAL NOT NULL,
    open_eye REAL NOT NULL,
    partially_open_eye REAL NOT NULL
);
INSERT INTO eye_assessments_new
    SELECT id, face_id, closed_eye, covered_eye, glasses, mid_blink, open_eye, partially_open_eye
    FROM eye_assessments;

CREATE TABLE focus_assessments_new (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL REFERENCES faces_new (id) ON DELETE CASCADE,
    in_focus REAL NOT NULL,
    kinda_in_focus REAL NOT NULL,
    kinda_out_focus REAL NOT NULL,
    out_focus REAL NOT NULL
);
INSERT INTO focus_assessments_new
    SELECT id, face_id, in_focus, kinda_in_focus, kinda_out_focus, out_focus FROM focus_assessments;

CREATE TABLE mouth_assessments_new (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL REFERENCES faces_new (id) ON DELETE CASCADE,
    closed_smile REAL NOT NULL,
    frowning REAL NOT NULL,
    neutral_closed REAL NOT NULL,
    open_smile REAL NOT NULL,
    open_wide_smile REAL NOT NULL,
    relaxed_open REAL NOT NULL,
    talking REAL NOT NULL,
    tight REAL NOT NULL,
    tongue_out REAL NOT NULL,
    not_sure REAL NOT NULL
);
INSERT INTO mouth_assessments_new
    SELECT id, face_id, closed_smile, frowning, neutral_closed, open_smile, open_wide_smile,
           relaxed_open, talking, tight, tongue_out, not_sure
    FROM mouth_assessments;

DROP TABLE eye_assessments;
DROP TABLE focus_assessments;
DROP TABLE mouth_assessments;
DROP TABLE faces;
DROP TABLE files;
DROP TABLE projects_assets;
DROP TABLE files_to_ingest;
DROP TABLE ingestions_assets;
DROP TABLE assets;
DROP TABLE assets_to_ingest;

ALTER TABLE assets_new RENAME TO assets;
ALTER TABLE assets_to_ingest_new RENAME TO assets_to_ingest;
ALTER TABLE files_new RENAME TO files;
ALTER TABLE ingestions_assets_new RENAME TO ingestions_assets;
ALTER TABLE faces_new RENAME TO faces;
ALTER TABLE files_to_ingest_new RENAME TO files_to_ingest;
ALTER TABLE projects_assets_new RENAME TO projects_assets;
ALTER TABLE eye_assessments_new RENAME TO eye_assessments;
ALTER TABLE focus_assessments_new RENAME TO focus_assessments;
ALTER TABLE mouth_assessments_new RENAME TO mouth_assessments;
