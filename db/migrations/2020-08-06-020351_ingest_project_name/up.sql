CREATE TABLE ingestions_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    copy_duplicates BOOLEAN NOT NULL,
    flatten BOOLEAN NOT NULL,
    source TEXT NOT NULL,
    destination TEXT NOT NULL,
    project_name TEXT NOT NULL
);
INSERT INTO ingestions_new (id, status, copy_duplicates, flatten, source, destination, project_name)
    SELECT id, status, copy_duplicates, flatten, source, destination, '' FROM ingestions;

CREATE TABLE ingestions_assets_new (
    ingestion_id BLOB NOT NULL REFERENCES ingestions_new (id) ON DELETE CASCADE,
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest (id) ON DELETE CASCADE,
    PRIMARY KEY (ingestion_id, asset_id)
);
INSERT INTO ingestions_assets_new (ingestion_id, asset_id) SELECT ingestion_id, asset_id FROM ingestions_assets;

DROP TABLE ingestions_assets;
DROP TABLE ingestions;
ALTER TABLE ingestions_new RENAME TO ingestions;
ALTER TABLE ingestions_assets_new RENAME TO ingestions_assets;
