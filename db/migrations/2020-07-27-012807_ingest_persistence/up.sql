CREATE TABLE ingestions (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    copy_duplicates BOOLEAN NOT NULL,
    flatten BOOLEAN NOT NULL,
    source TEXT NOT NULL,
    destination TEXT NOT NULL
);

CREATE TABLE assets_to_ingest (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    path TEXT NOT NULL,
    deleted BOOLEAN NOT NULL,
    filename TEXT NOT NULL,
    hash BLOB,
    capture_time TIMESTAMP,
    color TEXT,
    rating INTEGER,
    rotation INTEGER
);

CREATE TABLE ingestions_assets (
    ingestion_id BLOB NOT NULL REFERENCES ingestions (id),
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest (id) ON DELETE CASCADE,
    PRIMARY KEY (ingestion_id, asset_id)
);
