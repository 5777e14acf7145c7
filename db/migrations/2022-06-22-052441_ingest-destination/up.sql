ALTER TABLE ingestions ADD COLUMN destination TEXT;
