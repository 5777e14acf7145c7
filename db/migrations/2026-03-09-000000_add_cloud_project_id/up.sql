ALTER TABLE projects ADD COLUMN cloud_project_id BLOB;
