ALTER TABLE assets DROP COLUMN tagged;
ALTER TABLE assets DROP COLUMN hide;
ALTER TABLE assets_to_ingest DROP COLUMN tagged;
ALTER TABLE assets_to_ingest DROP COLUMN hide;
