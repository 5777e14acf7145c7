ALTER TABLE projects DROP COLUMN provenance;
