ALTER TABLE files_to_ingest DROP COLUMN style_id;
ALTER TABLE files DROP COLUMN style_id;
