ALTER TABLE faces DROP COLUMN tracking_id;
