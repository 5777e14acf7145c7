CREATE TABLE files_to_ingest_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL,
    path TEXT NOT NULL,
    type INTEGER NOT NULL,
    hash BLOB,
    modified TIMESTAMP,
    FOREIGN KEY (asset_id) REFERENCES assets_to_ingest (id) ON DELETE CASCADE
);
INSERT INTO files_to_ingest_new (id, asset_id, path, type, hash, modified)
    SELECT id, asset_id, path, type, hash, '1970-01-01 00:00:00' FROM files_to_ingest;
DROP TABLE files_to_ingest;
ALTER TABLE files_to_ingest_new RENAME TO files_to_ingest;

CREATE TABLE files_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL,
    path TEXT NOT NULL UNIQUE,
    type INTEGER NOT NULL,
    hash BLOB,
    modified TIMESTAMP,
    FOREIGN KEY (asset_id) REFERENCES assets (id) ON DELETE CASCADE
);
INSERT INTO files_new (id, asset_id, path, type, hash, modified)
    SELECT id, asset_id, path, type, hash, '1970-01-01 00:00:00' FROM files;
DROP TABLE files;
ALTER TABLE files_new RENAME TO files;
