ALTER TABLE ingestions ADD COLUMN backup_destinations TEXT;
