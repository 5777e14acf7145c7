ALTER TABLE assets DROP COLUMN model;
ALTER TABLE assets DROP COLUMN serial;
ALTER TABLE assets DROP COLUMN lens;
ALTER TABLE assets_to_ingest DROP COLUMN model;
ALTER TABLE assets_to_ingest DROP COLUMN serial;
ALTER TABLE assets_to_ingest DROP COLUMN lens;
