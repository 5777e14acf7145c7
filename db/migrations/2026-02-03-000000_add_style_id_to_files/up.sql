ALTER TABLE files ADD COLUMN style_id BLOB;
ALTER TABLE files_to_ingest ADD COLUMN style_id BLOB;
