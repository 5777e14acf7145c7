ALTER TABLE projects_assets DROP COLUMN tagged;
