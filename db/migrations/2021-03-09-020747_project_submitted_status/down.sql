ALTER TABLE projects DROP COLUMN submitted;
