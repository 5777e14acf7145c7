CREATE TABLE ingestions_assets_old (
    ingestion_id BLOB NOT NULL REFERENCES ingestions (id),
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest (id) ON DELETE CASCADE,
    PRIMARY KEY (ingestion_id, asset_id)
);
INSERT INTO ingestions_assets_old (ingestion_id, asset_id) SELECT ingestion_id, asset_id FROM ingestions_assets;
DROP TABLE ingestions_assets;
ALTER TABLE ingestions_assets_old RENAME TO ingestions_assets;
