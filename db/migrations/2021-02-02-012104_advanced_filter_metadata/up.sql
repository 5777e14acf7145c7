ALTER TABLE assets ADD COLUMN model TEXT;
ALTER TABLE assets ADD COLUMN serial TEXT;
ALTER TABLE assets ADD COLUMN lens TEXT;
ALTER TABLE assets_to_ingest ADD COLUMN model TEXT;
ALTER TABLE assets_to_ingest ADD COLUMN serial TEXT;
ALTER TABLE assets_to_ingest ADD COLUMN lens TEXT;
