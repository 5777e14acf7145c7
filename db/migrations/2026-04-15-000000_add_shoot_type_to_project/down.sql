ALTER TABLE projects DROP COLUMN shoot_type_source;
ALTER TABLE projects DROP COLUMN shoot_type_confidence;
ALTER TABLE projects DROP COLUMN shoot_type;
