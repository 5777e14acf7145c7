DROP TABLE duplicate_group_assets;
