CREATE TABLE ingestions_assets_new (
    ingestion_id BLOB NOT NULL REFERENCES ingestions (id) ON DELETE CASCADE,
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest (id) ON DELETE CASCADE,
    PRIMARY KEY (ingestion_id, asset_id)
);
INSERT INTO ingestions_assets_new (ingestion_id, asset_id) SELECT ingestion_id, asset_id FROM ingestions_assets;
DROP TABLE ingestions_assets;
ALTER TABLE ingestions_assets_new RENAME TO ingestions_assets;
