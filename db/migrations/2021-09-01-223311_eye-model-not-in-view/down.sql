ALTER TABLE eye_assessments DROP COLUMN not_in_view;
