ALTER TABLE ingestions DROP COLUMN project_name;
