CREATE TABLE faces_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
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
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest (id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    type INTEGER NOT NULL,
    hash BLOB,
    modified TIMESTAMP
);
INSERT INTO files_to_ingest_new (id, asset_id, path, type, hash, modified)
    SELECT id, asset_id, path, type, hash, NULL FROM files_to_ingest;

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

CREATE TABLE files_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    path TEXT NOT NULL UNIQUE,
    type INTEGER NOT NULL,
    hash BLOB,
    modified TIMESTAMP
);
INSERT INTO files_new (id, asset_id, path, type, hash, modified)
    SELECT id, asset_id, path, type, hash, modified FROM files;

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

DROP TABLE eye_assessments;
DROP TABLE focus_assessments;
DROP TABLE mouth_assessments;
DROP TABLE faces;
DROP TABLE files_to_ingest;
DROP TABLE files;

ALTER TABLE faces_new RENAME TO faces;
ALTER TABLE files_to_ingest_new RENAME TO files_to_ingest;
ALTER TABLE focus_assessments_new RENAME TO focus_assessments;
ALTER TABLE mouth_assessments_new RENAME TO mouth_assessments;
ALTER TABLE files_new RENAME TO files;
ALTER TABLE eye_assessments_new RENAME TO eye_assessments;

CREATE INDEX files_to_ingest_assets_index ON files_to_ingest (asset_id);
CREATE INDEX files_assets_index ON files (asset_id);
CREATE INDEX eye_assessments_faces_index ON eye_assessments (face_id);
CREATE INDEX faces_assets_index ON faces (asset_id);
