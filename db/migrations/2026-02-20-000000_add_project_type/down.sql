ALTER TABLE projects DROP COLUMN project_type;
