ALTER TABLE projects DROP COLUMN last_accessed;
