CREATE TABLE asset_semantic_tags (
    asset_id BLOB PRIMARY KEY NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    model_version INTEGER NOT NULL,
    category TEXT,
    category_probs BLOB,
    sub_event TEXT
);
