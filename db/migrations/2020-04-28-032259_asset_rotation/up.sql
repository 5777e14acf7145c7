CREATE TEMP TABLE keep_projects_assets AS SELECT * FROM projects_assets;
CREATE TEMP TABLE keep_asset_faces AS SELECT * FROM asset_faces;
DELETE FROM projects_assets;
DELETE FROM asset_faces;

CREATE TABLE assets_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    path TEXT NOT NULL,
    deleted BOOLEAN NOT NULL,
    filename TEXT NOT NULL,
    hash BLOB NOT NULL,
    capture_time TIMESTAMP,
    color TEXT,
    rating INTEGER,
    rotation INTEGER
);
INSERT INTO assets_new
    SELECT id, status, path, deleted, filename, hash, capture_time, color, rating, 0 FROM assets;
DROP TABLE assets;
ALTER TABLE assets_new RENAME TO assets;

INSERT INTO projects_assets SELECT * FROM keep_projects_assets;
INSERT INTO asset_faces SELECT * FROM keep_asset_faces;
DROP TABLE keep_projects_assets;
DROP TABLE keep_asset_faces;
