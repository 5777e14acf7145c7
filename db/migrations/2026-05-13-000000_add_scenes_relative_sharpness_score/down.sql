ALTER TABLE scenes DROP COLUMN relative_sharpness_score;
