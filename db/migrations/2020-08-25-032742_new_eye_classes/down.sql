ALTER TABLE eye_assessments DROP COLUMN glasses;
ALTER TABLE eye_assessments DROP COLUMN mid_blink;
