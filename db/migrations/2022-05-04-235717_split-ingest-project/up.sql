-- Every unfinished ingestion gets a project of its own, with the ingestion's
-- identifier, name and destination.
INSERT INTO projects (id, status, created_at, name, path, submitted, generate_previews, last_accessed)
    SELECT id, 0, strftime('%Y-%m-%dT%H:%M:%S', 'now'), project_name, destination, 0, 0,
           strftime('%Y-%m-%dT%H:%M:%S', 'now')
    FROM ingestions WHERE status != 2;

-- An ingestion now belongs to its project. A complete ingestion has no project to
-- belong to, so it is not carried over (its photos were already copied).
CREATE TABLE ingestions_new (
    id BLOB PRIMARY KEY NOT NULL,
    project_id BLOB NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    status INTEGER NOT NULL,
    copy_duplicates BOOLEAN NOT NULL,
    flatten BOOLEAN NOT NULL,
    source TEXT NOT NULL
);
INSERT INTO ingestions_new (id, project_id, status, copy_duplicates, flatten, source)
    SELECT id, id, status, copy_duplicates, flatten, source FROM ingestions
    WHERE id IN (SELECT id FROM projects);

CREATE TABLE ingestions_assets_new (
    ingestion_id BLOB NOT NULL REFERENCES ingestions_new (id) ON DELETE CASCADE,
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest (id) ON DELETE CASCADE,
    PRIMARY KEY (ingestion_id, asset_id)
);
INSERT INTO ingestions_assets_new (ingestion_id, asset_id)
    SELECT ingestion_id, asset_id FROM ingestions_assets
    WHERE ingestion_id IN (SELECT id FROM ingestions_new);

DROP TABLE ingestions_assets;
DROP TABLE ingestions;
ALTER TABLE ingestions_new RENAME TO ingestions;
ALTER TABLE ingestions_assets_new RENAME TO ingestions_assets;
CREATE INDEX ingestions_assets_asset_index ON ingestions_assets (asset_id);
CREATE INDEX ingestions_project_index ON ingestions (project_id);
