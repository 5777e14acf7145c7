ALTER TABLE scenes ADD COLUMN relative_sharpness_score REAL;
