ALTER TABLE projects DROP COLUMN cloud_project_id;
