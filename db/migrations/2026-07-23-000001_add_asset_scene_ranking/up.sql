CREATE TABLE asset_scene_ranking (
    asset_id BLOB PRIMARY KEY NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    scene_ranking_blob BLOB NOT NULL,
    model_version INTEGER NOT NULL
);
