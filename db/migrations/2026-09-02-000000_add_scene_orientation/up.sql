ALTER TABLE scenes ADD COLUMN orientation TEXT;
