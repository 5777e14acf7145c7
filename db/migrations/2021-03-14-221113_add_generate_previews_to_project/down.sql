ALTER TABLE projects DROP COLUMN generate_previews;
