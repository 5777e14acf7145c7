ALTER TABLE projects ADD COLUMN shoot_type TEXT;
ALTER TABLE projects ADD COLUMN shoot_type_confidence REAL;
ALTER TABLE projects ADD COLUMN shoot_type_source INTEGER;
