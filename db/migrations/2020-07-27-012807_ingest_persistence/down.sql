DROP TABLE ingestions_assets;
DROP TABLE assets_to_ingest;
DROP TABLE ingestions;
