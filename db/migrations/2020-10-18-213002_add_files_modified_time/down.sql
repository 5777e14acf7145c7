ALTER TABLE files DROP COLUMN modified;
ALTER TABLE files_to_ingest DROP COLUMN modified;
