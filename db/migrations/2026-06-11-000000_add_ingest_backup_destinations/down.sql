ALTER TABLE ingestions DROP COLUMN backup_destinations;
