DROP TABLE asset_semantic_tags;
