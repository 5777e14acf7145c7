ALTER TABLE scenes DROP COLUMN image_assessment_score;
ALTER TABLE scenes ADD COLUMN image_assessment_score_red Float NULLABLE;
ALTER TABLE scenes ADD COLUMN image_assessment_score_grey Float NULLABLE;
