ALTER TABLE projects ADD COLUMN last_accessed TIMESTAMP;
