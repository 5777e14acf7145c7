CREATE TABLE scene_assessments (
    asset_id BLOB PRIMARY KEY REFERENCES assets (id) ON DELETE CASCADE,
    identity BLOB NOT NULL
);
