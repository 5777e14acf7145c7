ALTER TABLE scenes DROP COLUMN image_assessment_score_grey;
ALTER TABLE scenes DROP COLUMN image_assessment_score_red;
ALTER TABLE scenes ADD COLUMN image_assessment_score Float NULLABLE;
