PRAGMA cache_size=-100000;

-- Tables that others reference are rebuilt with foreign keys off, which SQLite
-- only allows outside a transaction.
COMMIT;
PRAGMA foreign_keys = OFF;
BEGIN TRANSACTION;

CREATE TABLE files_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    type INTEGER NOT NULL,
    hash BLOB,
    modified TIMESTAMP
);
INSERT INTO files_new (id, asset_id, path, type, hash, modified)
    SELECT id, asset_id, path, type, hash, modified FROM files;
DROP TABLE files;
ALTER TABLE files_new RENAME TO files;
CREATE INDEX files_assets_index ON files (asset_id);

CREATE TABLE assets_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    path TEXT NOT NULL,
    capture_time TIMESTAMP,
    color TEXT,
    rating INTEGER,
    rotation INTEGER,
    tagged BOOLEAN DEFAULT 0,
    hide BOOLEAN DEFAULT 0,
    model TEXT,
    serial TEXT,
    lens TEXT
);
INSERT INTO assets_new (id, status, path, capture_time, color, rating, rotation, tagged, hide, model, serial, lens)
    SELECT id, status, path, capture_time, color, rating, rotation, tagged, hide, model, serial, lens
    FROM assets;
DROP TABLE assets;
ALTER TABLE assets_new RENAME TO assets;

DROP INDEX IF EXISTS table_name_face_id_index;
CREATE INDEX main_subject_assessments_face_id_index ON main_subject_assessments (face_id);

PRAGMA foreign_key_check;
COMMIT;
PRAGMA foreign_keys = ON;
BEGIN TRANSACTION;
