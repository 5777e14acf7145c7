ALTER TABLE faces DROP COLUMN background;
