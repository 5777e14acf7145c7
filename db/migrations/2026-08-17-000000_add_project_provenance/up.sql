ALTER TABLE projects ADD COLUMN provenance TEXT;
